#pragma once

#include "config/ConfigItem.h"
#include "config/WriterEntry.h"
#include "foundation/Path.h"
#include "foundation/String.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Every setting of the server: the typed items (built-in and "device." ones),
// the plain settings that dedicated lines set, the file locations derived from
// the configuration directory and the record of the most severe configuration
// error. One instance, `theConfig`, exists for the whole process.
class Process;

class Config {
public:
    // The built-in items (about a hundred) and room for the per-drive items of the
    // full writer list several times over: items are never removed, and drives that
    // were replaced leave theirs in the file. Only an internal limit; the file has none.
    static constexpr int maxItems = 1024;
    static constexpr int errorLevelError = 100;
    static constexpr int errorLevelPending = 95;

    Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config();

    // Builds the configuration (main file `path`, or the default when empty). Never
    // throws: an escaping exception is printed as "Config::load(): " + text.
    static void load(const char* path = "");

    // Item table.
    int indexOf(const char* name) const;
    // Takes ownership on success; when it throws, the caller keeps the item.
    int addItem(ConfigItem* item);
    int getItemCount() const { return itemCount; }
    ConfigItem* getItem(int index) const { return items[index]; }
    ConfigItem* findItem(const char* name) const; // null when missing

    // Accessors; a name may be given in any letter case. Missing items throw
    // name + " does not exist", items of another type "invalid item in ...".
    String getActiveValue(const char* name) const;
    bool getActiveBoolean(const char* name) const;
    int getActiveInt(const char* name) const;
    String getDefaultValue(const char* name) const;
    int getDefaultInt(const char* name) const;
    // The directory a text item names, trailing "/" removed (a lone "/" stays).
    String getDirectory(const char* name) const;

    // File reading.
    void readConfigFiles();
    void setFromLine(int lineNo, const char* key, const char* value);
    // Splits one file line into key and value; false for a comment line.
    static bool splitLine(const char* line, String& key, String& value);
    // New heap String owned by the caller.
    String* itemToString(int index) const;
    // Copies every file value into the active one and refreshes the cached fields.
    void activate();

    // Editor password. `getPassword` gives the initial password when the file
    // cannot be read; `readPassword` tells whether it could.
    String getPassword() const;
    bool readPassword(String& password) const;
    void storePassword(const char* password);
    // The installation's initial password, which the first start replaces.
    static String getInitialPassword();

    // First-start files and the configuration text (new heap Strings owned by the caller).
    void writeNewConfigFile();
    void writeGreetingFile();
    void writeWaitForCDFile();
    String* configText(bool html);
    String* configurationPage();

    // Error record, under `lock`.
    void setError(int level, const String& text, const char* help);
    void getError(String& text, String& help, int& level) const;
    int getErrorLevel() const;
    void clearError();

    static bool parseBoolean(const char* text);
    // The directory an environment variable names (or `fallback`), trailing "/" removed.
    static String directoryFromEnvironment(const char* variable, const char* fallback);
    static int parseInteger(const char* text);

    // Re-reads the files and checks the environment step by step (Reload.cpp). Never
    // throws: the first failing check becomes the configuration error.
    void reload();
    // The checks of the reload; each throws an Exception with its message and help.
    void checkTool(const char* tool, int flags);
    void checkRunAsRoot(const char* path);
    // Why the program at the absolute `path` must not be run, empty when it may: one
    // below the spool, export, projects or web directory (where clients put files), or
    // one that a user other than root and the server user could change, the file or any
    // directory along its path (ProgramGuard.cpp).
    std::string programRefusal(const char* path);
    // Throws the refusal with the help page `programHelpPage`.
    void checkProgram(const char* path);
    static constexpr const char* programHelpPage = "/config/error/programs.html";
    // Items that name a program to run: changed in the configuration file only, never
    // through the editor.
    static bool isProgramItem(const char* name);
    void checkAccess(const char* kind, const char* path);
    void checkForResMgrPatch(const char* tool);
    void testMkisofs();
    // Access tests by the numeric ids, following symbolic links. The read-write test
    // descends `depth` levels; the ownership test has no limit.
    static bool readWritable(const char* path, int uid, int gid, int depth);
    static bool ownedBy(const char* path, int uid);
    // The MIME type of a file name after the "mime.types" text (MimeTypes.cpp).
    String contentType(const char* fileName) const;

    // Device discovery (DeviceDiscovery.cpp); failures throw with message and help.
    void discoverDevices();
    String inquireDevice(const char* dev);
    void refreshDeviceName(int index);
    int addDevice(const char* dev, const char* rawDevice, const char* identityText);
    void parseScanbus(Process& scan, const char* prefix);
    static String rawDevicePath(int bus, int target, int lun, int ordinal, const char* prefix);
    // Readers first, then by falling CD-R speed.
    void sortWriters();
    // Where the IDE drives' media files live ("/proc/ide"); tests point it elsewhere.
    static String procIdeDir;
    // Where sysfs is mounted ("/sys"): the drives' nodes by bus address; tests point it
    // at a tree of their own.
    static String sysfsDir;

    // User and group lookup in /etc/passwd and /etc/group. The id lookups throw
    // "Unknown user: " / "Unknown group: " + name; the name lookups give "".
    static int userId(const char* name);
    static int groupId(const char* name);
    static String userName(int id);
    static String groupName(int id);
    // Paths the lookups read; tests point them at files of their own.
    static String passwdFile;
    static String groupFile;

    // Tool version texts kept by the environment checks.
    String cdrecordText{"cdrecord"};
    String growisofsText{""};
    String mkisofsText{"mkisofs"};
    String mpg123Text{""};
    String ogg123Text{""};
    String soxText{""};

    // File locations.
    String configDir;
    String configFile;
    String accountsFile;
    String greetingFile;
    String waitForCDFile;

    bool cdReaderFound = false;
    String mimeTypes;
    int writerCount = 0;
    // The drives found by device discovery; `writerCount` of them are in use. Rebuilt
    // only by a reload, while no client session runs, and read without a lock.
    WriterEntry writers[maxWriters];

    // Plain settings (dedicated lines, not items).
    String debug;
    String eMailOnError; // empty: none set
    int gid = 0;
    String group{"qvbserve"};
    bool imageOnTheFly = true;
    bool laser = true;
    int maxCopies = 10;
    int maxMBytesInSpoolDir = 0;
    int maxMBytesPerSession = 0;
    int maxSpeed = 8;
    bool mkisofsWithUTF8 = false;
    String organization{"unknown"};
    bool removeSessions = false;
    int reservedMBytes = 0;
    uint16_t statusPortNo = 0;
    int uid = 0;
    String user{"qvbserve"};
    int waitForCD = 10;

    // Hot values read by every thread without a lock; rewritten only by a read of the files.
    std::atomic<int> logLevel{1};
    std::atomic<bool> supportForm{true};

private:
    void registerItems();
    void addBoolean(const char* name, bool value);
    void addInteger(const char* name, int value);
    void addString(const char* name, const char* value);
    ConfigItem* typedItem(const char* name, const char* type, const char* accessor) const;
    void readFile(const String& path, bool mainFile);
    // Gives a file the server writes to the configured user and group.
    void giveToServerUser(int fd) const;
    void setPlain(const char* key, const char* value);
    void refreshCachedFields();
    // Hands the log, the root gate calls and the SSL side the settings they use.
    void pushSettings();
    void initialisePassword();
    void reset(const char* path);
    void construct(const char* path);
    void resolveIds();
    String configToolPath(const char* tool) const;
    void heading(const char* title);
    void setting(const char* name, const char* value);
    void setting(const char* name, bool value);
    void setting(const char* name, int value);

    // Guards errorText, errorHelp and errorLevel; taken with no other lock held.
    mutable std::mutex lock;
    String errorText;
    String errorHelp;
    int errorLevel = 0;

    // Guards outputText and htmlMode while a configuration text is built (pages may be
    // served on several threads at once); taken with no other lock held.
    std::mutex textLock;
    String outputText;
    bool htmlMode = false;
    bool readingMainFile = true;

    ConfigItem* items[maxItems] = {};
    int itemCount = 0;
};

extern Config& theConfig;
