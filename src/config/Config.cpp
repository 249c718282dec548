#include "config/Config.h"

#include "config/ToolPath.h"
#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Immortal.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The initial editor password is an installation setting (the CMake cache entry
// QVB_INITIAL_PASSWORD); the first start replaces it by a random one.
#ifndef QVB_INITIAL_PASSWORD
#error "QVB_INITIAL_PASSWORD is set by the build configuration"
#endif

// Defined before `theConfig`: its constructor may already look users up.
__attribute__((init_priority(103))) String Config::passwdFile{"/etc/passwd"};
__attribute__((init_priority(103))) String Config::groupFile{"/etc/group"};

namespace {
__attribute__((init_priority(103))) Immortal<Config> configHolder;
} // namespace
Config& theConfig = configHolder.value;

namespace {

std::string envOrDefault(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    return value != nullptr ? value : fallback;
}

std::string stripped(const std::string& path) {
    return stripTrailingSlashes(path.c_str()).cString();
}

// Tools of BINDIR fall back to the usual system directories, so that a partial
// installation directory still finds the distribution's programs.
std::string toolDefaultPath(const char* variable, const char* fallback, const char* tool) {
    std::string path = joinPath(envOrDefault(variable, fallback), tool);
    if (std::strcmp(variable, "BINDIR") != 0 || pathExists(path))
        return path;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        std::string candidate = joinPath(dir, tool);
        if (pathExists(candidate))
            return candidate;
    }
    return path;
}

std::string inBinDir(const char* tool) {
    return toolDefaultPath("BINDIR", "/usr/bin", tool);
}
std::string inToolsDir(const char* tool) {
    return toolDefaultPath("TOOLSDIR", "/var/QVBserver/bin", tool);
}
std::string dirFromEnv(const char* variable, const char* fallback) {
    return stripped(envOrDefault(variable, fallback));
}

bool kernelIs26() {
    FILE* f = fopen("/proc/version", "r");
    if (f == nullptr)
        return false;
    char line[1023] = {};
    bool found =
        fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "Linux version 2.6.", 18) == 0;
    fclose(f);
    return found;
}

bool keyIs(const char* key, const char* name) {
    return strcasecmp(key, name) == 0;
}

// The plain numeric lines take only a whole decimal number, unlike the items.
int completeDecimal(const char* text) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    bool digits = end != text && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
    if (!digits || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX)
        throw new Exception("invalid integer value");
    return static_cast<int>(value);
}

// Answers the `answerField` of the first line of a passwd-style file whose `keyField` is `key`.
String lookupField(const String& file, const char* key, size_t keyField, size_t answerField) {
    FILE* f = fopen(file.cString(), "r");
    if (f == nullptr)
        return String("");
    char line[1024];
    std::string answer;
    while (fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        std::vector<std::string> fields;
        const char* p = line;
        for (;;) {
            const char* colon = std::strchr(p, ':');
            if (colon == nullptr) {
                fields.emplace_back(p);
                break;
            }
            fields.emplace_back(p, colon);
            p = colon + 1;
        }
        if (fields.size() > keyField && fields.size() > answerField && fields[keyField] == key) {
            answer = fields[answerField];
            break;
        }
    }
    fclose(f);
    return String(answer.c_str());
}

std::string htmlEscaped(const char* text) {
    std::string out;
    for (const char* p = text; *p != '\0'; p++) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += *p;
        }
    }
    return out;
}

// Only root can give a file away; an unprivileged run keeps it as its own.
void giveTo(int fd, int uid, int gid) {
    if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    }
}

} // namespace

Config::Config() {
    reset("");
}

// Items stay allocated at exit: detached threads may still read them while the
// process ends.
Config::~Config() {}

void Config::load(const char* path) {
    try {
        theConfig.construct(path != nullptr ? path : "");
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        printf("Config::load(): %s\n", e->getMessage().cString());
        fflush(stdout);
    }
}

void Config::construct(const char* path) {
    reset(path);
    try {
        resolveIds();
        readConfigFiles();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        setError(errorLevelError, e->getMessage(), e->getPage().cString());
    }
    initialisePassword();
}

// Brings the object back to the state of a fresh construction, so that a process
// (a test) can load several configurations one after the other.
void Config::reset(const char* path) {
    for (int i = 0; i < itemCount; i++) {
        delete items[i];
        items[i] = nullptr;
    }
    itemCount = 0;
    clearError();

    cdrecordText.assign("cdrecord");
    growisofsText.assign("");
    mkisofsText.assign("mkisofs");
    mpg123Text.assign("");
    ogg123Text.assign("");
    soxText.assign("");
    cdReaderFound = false;
    mimeTypes.assign("");
    writerCount = 0;

    debug.assign("");
    eMailOnError.assign("");
    gid = 0;
    group.assign("qvbserve");
    imageOnTheFly = true;
    laser = true;
    maxCopies = 10;
    maxSpeed = 8;
    mkisofsWithUTF8 = false;
    organization.assign("unknown");
    removeSessions = false;
    statusPortNo = 0;
    uid = 0;
    user.assign("qvbserve");
    waitForCD = 10;
    supportForm.store(true);
    readingMainFile = true;
    {
        std::lock_guard<std::mutex> guard(textLock);
        outputText.assign("");
        htmlMode = false;
    }

    std::string dir = dirFromEnv("CONFIGDIR", "/etc/QVBserver");
    std::string file = joinPath(dir, "config");
    if (const char* env = getenv("QVBserverConfig"); env != nullptr) {
        file = stripped(env);
        size_t slash = file.rfind('/');
        dir = slash == std::string::npos || slash == 0 ? "/" : file.substr(0, slash);
    }
    if (path != nullptr && path[0] != '\0')
        file = stripped(path);
    configDir.assign(dir.c_str());
    configFile.assign(file.c_str());
    accountsFile.assign(joinPath(dir, "accounts").c_str());
    greetingFile.assign(joinPath(dir, "greeting").c_str());
    waitForCDFile.assign(joinPath(dir, "waitForCD").c_str());

    registerItems();
}

void Config::addBoolean(const char* name, bool value) {
    auto item = std::make_unique<ConfigItem>(name, new Boolean(value));
    addItem(item.get());
    item.release();
}

void Config::addInteger(const char* name, int value) {
    auto item = std::make_unique<ConfigItem>(name, new Integer(value));
    addItem(item.get());
    item.release();
}

void Config::addString(const char* name, const char* value) {
    auto item = std::make_unique<ConfigItem>(name, new String(value));
    addItem(item.get());
    item.release();
}

void Config::registerItems() {
    // 1. Features
    addBoolean("audioCDSupport", true);
    addBoolean("cdrdao", false);
    addBoolean("copySupport", true);
    addBoolean("MP3decoding", false);
    addBoolean("simulation", false);
    addBoolean("useUTF8", false);
    addInteger("verify", 2);
    // 2. Server
    addInteger("portNo", 12411);
    addInteger("maxOpenConnections", 10);
    // 3. Directories
    addString("exportDir", dirFromEnv("EXPORTDIR", "/var/QVBserver/export").c_str());
    addString("logDir", dirFromEnv("LOGDIR", "/var/log/QVBserver").c_str());
    addString("projectsDir", dirFromEnv("PROJECTSDIR", "/var/QVBserver/projects").c_str());
    addString("spoolDir", dirFromEnv("SPOOLDIR", "/var/spool/QVBserver").c_str());
    // 4. Cache
    addInteger("maxMBytesInSpoolDir", 4000);
    maxMBytesInSpoolDir = 4000;
    addInteger("maxMBytesPerSession", 800);
    maxMBytesPerSession = 800;
    addInteger("maxOpenSessions", 3);
    addInteger("reservedMBytes", 100);
    reservedMBytes = 100;
    // 5. CD-ROM(s) and CD-writer(s)
    addInteger("defaultSpeed", 8);
    addBoolean("useBurnFree", true);
    // 6. Programs
    addString("cdrdaoPath", inBinDir("cdrdao").c_str());
    addString("cdrecordPath", inBinDir("cdrecord").c_str());
    addString("dvd+rw-formatPath", inBinDir("dvd+rw-format").c_str());
    addString("dvd+rw-mediainfoPath", inBinDir("dvd+rw-mediainfo").c_str());
    addString("growisofsPath", inBinDir("growisofs").c_str());
    addString("mkisofsPath", inBinDir("mkisofs").c_str());
    addString("mpg123Path", inBinDir("mpg123").c_str());
    addString("ogg123Path", inBinDir("ogg123").c_str());
    addString("readcdPath", inBinDir("readcd").c_str());
    addString("soxPath", inBinDir("sox").c_str());
    // 7. Options
    addBoolean("anonymousUse", true);
    addString("cdrecordArgs", "");
    addString("debug", "");
    addString("defaultFilesDir", "");
    addBoolean("ejectOnDone", true);
    addBoolean("ejectOnReservation", true);
    addInteger("logLevel", 1);
    logLevel.store(1);
    addString("logoURL", "http://@SERVER@:@PORT@/penguin.png");
    addString("mkisofsArgs", "-disable-deep-relocation");
    addBoolean("showUsers", true);
    // Further items, not written into a new file
    addBoolean("askForProjectInfo", false);
    addBoolean("ATAPIRawDeviceSupport", kernelIs26());
    addString("binDir", dirFromEnv("BINDIR", "/usr/bin").c_str());
    addBoolean("burnProof", false);
    addString("cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc");
    addString("cdrdaoInternalPath", inToolsDir("cdrdao").c_str());
    addString("cdrdaoSimulationPath", inBinDir("cdrdao-dummy").c_str());
    addString("cdrecordInternalPath", inToolsDir("cdrecord").c_str());
    addString("cdrecordSimulationPath", inBinDir("cdrecord-dummy").c_str());
    addBoolean("cdrecordWantsTAO", false);
    addString("CSSFile", "/default.css");
    addInteger("defaultSpeedAudio", 4);
    addInteger("defaultSpeedCD-RW", 4);
    addString("devices", "auto");
    addString("dvd+rw-formatSimulationPath", inBinDir("dvd+rw-format-dummy").c_str());
    addBoolean("DVDSupport", true);
    addBoolean("exportArchive", true);
    addInteger("feature.calculateMD5", 2);
    addInteger("gracetime", 9);
    addString("growisofsSimulationPath", inBinDir("growisofs-dummy").c_str());
    addInteger("historyLength", 10);
    addString("httpDir", dirFromEnv("HTTPDIR", "/var/QVBserver/http").c_str());
    addBoolean("managedAccounts", false);
    addString("mailPath", "/usr/bin/mail");
    addString("mkisofsInternalPath", inToolsDir("mkisofs").c_str());
    addString("mpg123Args", "-q -r 44100 -s --stereo -");
    addBoolean("oggDecoding", false);
    addBoolean("overburnSupport", false);
    addString("overburnSupportArgs", "-dao -overburn");
    addBoolean("PAM", false);
    addString("password", "");
    addString("PellandrimoxDir", "Pellandrimox");
    addString("readcdInternalPath", inToolsDir("readcd").c_str());
    addString("rootGatePath", inBinDir("QVBrootGate").c_str());
    addBoolean("saveImageAs", true);
    addString("setSchedulerPath", inBinDir("setScheduler").c_str());
    addBoolean("SSL", true);
    addBoolean("supportForm", supportForm.load());
    addInteger("transferLimitMB", 5000);
    addBoolean("tryPatchedCdrecord", false);
    addString("verifyPath", inBinDir("QVBverify").c_str());
    addString("verifySimulationPath", inBinDir("QVBverify-dummy").c_str());
    addBoolean("writeProtection", true);
}

void Config::resolveIds() {
    try {
        gid = groupId(group.cString());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        gid = 0;
        group = groupName(0);
    }
    try {
        uid = userId(user.cString());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        uid = 0;
        user = userName(0);
    }
}

// ---- item table ----

int Config::indexOf(const char* name) const {
    int low = 0;
    int high = itemCount - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = items[middle]->getName().compareTo(name);
        if (order == 0)
            return middle;
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -(low + 1);
}

int Config::addItem(ConfigItem* item) {
    int at = indexOf(item->getName().cString());
    if (at >= 0)
        throw new Exception("%s already exists", item->getName().cString());
    if (itemCount >= maxItems)
        throw new Exception("%s cannot be added: the item table is full",
                            item->getName().cString());
    at = -at - 1;
    for (int i = itemCount; i > at; i--)
        items[i] = items[i - 1];
    items[at] = item;
    itemCount++;
    return at;
}

ConfigItem* Config::findItem(const char* name) const {
    int at = indexOf(name);
    return at >= 0 ? items[at] : nullptr;
}

ConfigItem* Config::typedItem(const char* name, const char* type, const char* accessor) const {
    ConfigItem* item = findItem(name);
    if (item == nullptr)
        throw new Exception("%s does not exist", name);
    if (!item->activeValue()->instanceOf(type))
        throw new Exception("invalid item in %s", accessor);
    return item;
}

String Config::getActiveValue(const char* name) const {
    return *static_cast<String*>(typedItem(name, "String", "getActiveValue")->activeValue());
}

bool Config::getActiveBoolean(const char* name) const {
    return static_cast<Boolean*>(typedItem(name, "Boolean", "getActiveBoolean")->activeValue())
        ->booleanValue();
}

int Config::getActiveInt(const char* name) const {
    return static_cast<Integer*>(typedItem(name, "Integer", "getActiveInt")->activeValue())
        ->intValue();
}

String Config::getDefaultValue(const char* name) const {
    return *static_cast<String*>(typedItem(name, "String", "getDefaultValue")->defaultValue());
}

String* Config::itemToString(int index) const {
    ConfigItem* item = items[index];
    std::string text = std::string(item->getName().cString()) + "=";
    if (item->isBoolean()) {
        text += static_cast<Boolean*>(item->fileValue())->booleanValue() ? "on" : "off";
    } else if (item->isInteger()) {
        text += std::to_string(static_cast<Integer*>(item->fileValue())->intValue());
    } else {
        text += static_cast<String*>(item->fileValue())->cString();
    }
    return new String(text.c_str());
}

// ---- reading the files ----

void Config::readConfigFiles() {
    struct stat st;
    if (stat(configFile.cString(), &st) != 0 || st.st_size == 0)
        writeNewConfigFile();
    if (stat(greetingFile.cString(), &st) != 0 || st.st_size == 0)
        writeGreetingFile();
    if (stat(waitForCDFile.cString(), &st) != 0 || st.st_size == 0)
        writeWaitForCDFile();

    std::string text = std::string("Reading config file ") + configFile.cString() + "...";
    theLog.log(2, text.c_str());
    readingMainFile = true;
    readFile(configFile, true);

    String rootFile(configFile);
    rootFile.append("-root");
    text = std::string("Reading root config file ") + rootFile.cString() + "...";
    theLog.log(2, text.c_str());
    readingMainFile = false;
    readFile(rootFile, false);
    // Lines applied later from outside a read count as main-file lines.
    readingMainFile = true;
    activate();
}

void Config::readFile(const String& path, bool mainFile) {
    FILE* f = fopen(path.cString(), "r");
    if (f == nullptr) {
        if (mainFile)
            throw new Exception("Cannot open the config file %s", path.cString());
        return;
    }
    if (readingMainFile) {
        for (int i = 0; i < itemCount; i++)
            items[i]->lineNo = -1;
        for (int i = 0; i < itemCount; i++) {
            ConfigItem::copyValue(items[i]->editorValue(), items[i]->fileValue());
            items[i]->message.assign("");
        }
        writerCount = 0;
    }
    char line[1024];
    int lineNo = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        lineNo++;
        String key;
        String value;
        if (!splitLine(line, key, value) || (key.isEmpty() && value.isEmpty()))
            continue;
        try {
            setFromLine(lineNo, key.cString(), value.cString());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            std::string text = std::string("Error in ") + path.cString() + ": line " +
                               std::to_string(lineNo) + ": \"" + key.cString() + "=" +
                               value.cString() + "\": " + e->getMessage().cString();
            theLog.log(1, text.c_str());
            setError(errorLevelError, String(text.c_str()), e->getPage().cString());
        }
    }
    fclose(f);
}

bool Config::splitLine(const char* line, String& key, String& value) {
    key.assign("");
    value.assign("");
    if (line[0] == '#')
        return false;
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    const char* keyStart = p;
    while (*p != '\0' && *p != '\n' && *p != '\t' && *p != ' ' && *p != '=')
        p++;
    key.assign(std::string(keyStart, p).c_str());
    while (*p == '\t' || *p == ' ' || *p == '=')
        p++;
    const char* valueStart = p;
    while (*p != '\0' && *p != '\n')
        p++;
    while (p > valueStart && (p[-1] == ' ' || p[-1] == '\t'))
        p--;
    value.assign(std::string(valueStart, p).c_str());
    return true;
}

void Config::setFromLine(int lineNo, const char* key, const char* value) {
    if (keyIs(key, "maxSpeed") || keyIs(key, "maxVerifySpeed"))
        return;
    if (keyIs(key, "maxOpenSessions") && strcasecmp(value, "auto") == 0)
        value = "3";
    if (ConfigItem* item = findItem(key); item != nullptr) {
        if (item->lineNo >= 0)
            throw new Exception("%s already set in line %d", key, item->lineNo);
        ConfigItem::setFromText(item->fileValue(), value);
        item->lineNo = lineNo;
        return;
    }
    if (std::strncmp(key, "device.", 7) == 0) {
        auto item = std::make_unique<ConfigItem>(key, new Integer(::parseInteger(value)));
        addItem(item.get());
        item.release();
        return;
    }
    setPlain(key, value);
}

void Config::setPlain(const char* key, const char* value) {
    if (keyIs(key, "eMailOnError")) {
        eMailOnError.assign(value);
    } else if (keyIs(key, "group")) {
        if (readingMainFile)
            return;
        // Resolved before it is stored, so that name and id never disagree.
        int id = groupId(value);
        group.assign(value);
        gid = id;
        std::string text = std::string("group = ") + value + ", gid = " + std::to_string(id);
        theLog.log(2, text.c_str());
    } else if (keyIs(key, "user")) {
        if (readingMainFile)
            return;
        int id = userId(value);
        user.assign(value);
        uid = id;
        std::string text = std::string("user = ") + value + ", uid = " + std::to_string(id);
        theLog.log(2, text.c_str());
    } else if (keyIs(key, "homeDir")) {
        setenv("HOME", value, 1);
    } else if (keyIs(key, "imageOnTheFly")) {
        imageOnTheFly = ::parseBoolean(value);
    } else if (keyIs(key, "laser")) {
        laser = ::parseBoolean(value);
    } else if (keyIs(key, "logRequests") || keyIs(key, "logVerbose") ||
               keyIs(key, "logSubProcess")) {
        int wanted = keyIs(key, "logRequests") ? 3 : keyIs(key, "logVerbose") ? 4 : 5;
        if (!::parseBoolean(value) || logLevel.load() >= wanted)
            return;
        ConfigItem* item = findItem("logLevel");
        if (item->lineNo >= 0)
            throw new Exception("logLevel already set in line %d", item->lineNo);
        ConfigItem::setFromText(item->fileValue(), std::to_string(wanted).c_str());
    } else if (keyIs(key, "maxCopies")) {
        maxCopies = completeDecimal(value);
    } else if (keyIs(key, "organization")) {
        organization.assign(value);
    } else if (keyIs(key, "removeSessions")) {
        removeSessions = ::parseBoolean(value);
    } else if (keyIs(key, "statusPortNo")) {
        statusPortNo = static_cast<uint16_t>(completeDecimal(value));
    } else if (keyIs(key, "waitForCD")) {
        waitForCD = completeDecimal(value);
    } else if (keyIs(key, "cdrecordDevArg") || keyIs(key, "CDwriter") || keyIs(key, "CDwriters")) {
        theLog.log(2, "CDwriters line found -> ignored");
    } else if (keyIs(key, "CDROM") || keyIs(key, "CDROMs")) {
        theLog.log(2, "CDROMs line found");
    } else if (keyIs(key, "imageFile")) {
        throw new Exception("now internal, remove line");
    } else if (keyIs(key, "maxStoreMBs")) {
        throw new Exception(": use maxMBytesInSpoolDir (see QVBserver/config.eg)");
    } else {
        throw new Exception("unknown symbol");
    }
}

void Config::activate() {
    for (int i = 0; i < itemCount; i++)
        ConfigItem::copyValue(items[i]->activeValue(), items[i]->fileValue());
    refreshCachedFields();
}

void Config::refreshCachedFields() {
    debug = getActiveValue("debug");
    logLevel.store(getActiveInt("logLevel"));
    maxMBytesInSpoolDir = getActiveInt("maxMBytesInSpoolDir");
    maxMBytesPerSession = getActiveInt("maxMBytesPerSession");
    reservedMBytes = getActiveInt("reservedMBytes");
    supportForm.store(getActiveBoolean("supportForm"));
}

// ---- values ----

bool Config::parseBoolean(const char* text) {
    return ::parseBoolean(text);
}
int Config::parseInteger(const char* text) {
    return ::parseInteger(text);
}

// ---- users and groups ----

int Config::userId(const char* name) {
    String answer = lookupField(passwdFile, name, 0, 2);
    if (answer.isEmpty())
        throw new Exception("Unknown user: %s", name);
    return ::parseInteger(answer.cString());
}

int Config::groupId(const char* name) {
    String answer = lookupField(groupFile, name, 0, 2);
    if (answer.isEmpty())
        throw new Exception("Unknown group: %s", name);
    return ::parseInteger(answer.cString());
}

String Config::userName(int id) {
    return lookupField(passwdFile, std::to_string(id).c_str(), 2, 0);
}
String Config::groupName(int id) {
    return lookupField(groupFile, std::to_string(id).c_str(), 2, 0);
}

// ---- error record ----

void Config::setError(int level, const String& text, const char* help) {
    std::lock_guard<std::mutex> guard(lock);
    if (errorLevel < level) {
        errorText = text;
        errorHelp.assign(help != nullptr ? help : "");
        errorLevel = level;
    }
}

void Config::getError(String& text, String& help, int& level) const {
    std::lock_guard<std::mutex> guard(lock);
    text = errorText;
    help = errorHelp;
    level = errorLevel;
}

int Config::getErrorLevel() const {
    std::lock_guard<std::mutex> guard(lock);
    return errorLevel;
}

void Config::clearError() {
    std::lock_guard<std::mutex> guard(lock);
    errorText.assign("");
    errorHelp.assign("");
    errorLevel = 0;
}

// ---- password ----

String Config::getInitialPassword() {
    return String(QVB_INITIAL_PASSWORD);
}

bool Config::readPassword(String& password) const {
    password.assign("");
    std::string path = joinPath(configDir.cString(), "password");
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    std::string text;
    int c;
    while ((c = fgetc(f)) != EOF && c >= 32)
        text += static_cast<char>(c);
    fclose(f);
    password.assign(text.c_str());
    return true;
}

String Config::getPassword() const {
    String password;
    if (!readPassword(password))
        return getInitialPassword();
    return password;
}

void Config::storePassword(const char* password) {
    std::string path = joinPath(configDir.cString(), "password");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw new Exception("Cannot write password to %s", path.c_str());
    // An existing file keeps its mode on open; the password is for the server user only.
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, password);
    giveTo(fd, uid, gid);
    if (close(fd) != 0 || !ok)
        throw new Exception("Cannot write password to %s", path.c_str());
}

void Config::initialisePassword() {
    if (!getPassword().equals(getInitialPassword()))
        return;
    storePassword(randomCapitals(8).cString());
}

// ---- configuration text and first-start files ----

// The configuration text names the tool actually in use.
String Config::configToolPath(const char* tool) const {
    return getToolPath(tool);
}

void Config::heading(const char* title) {
    if (htmlMode) {
        outputText.append("<h2>")->append(title)->append("</h2>\n");
    } else {
        outputText.append("\n")->append(title)->append("\n\n");
    }
}

void Config::setting(const char* name, const char* value) {
    if (htmlMode) {
        outputText.append(name)
            ->append(" = ")
            ->append(htmlEscaped(value).c_str())
            ->append("<br>\n");
    } else {
        outputText.append(name)->append("=")->append(value)->append("\n");
    }
}

void Config::setting(const char* name, bool value) {
    setting(name, value ? "on" : "off");
}
void Config::setting(const char* name, int value) {
    setting(name, std::to_string(value).c_str());
}

String* Config::configText(bool html) {
    std::lock_guard<std::mutex> guard(textLock);
    outputText.assign("");
    htmlMode = html;
    auto boolean = [this](const char* name) { setting(name, getActiveBoolean(name)); };
    auto integer = [this](const char* name) { setting(name, getActiveInt(name)); };
    auto text = [this](const char* name) { setting(name, getActiveValue(name).cString()); };
    auto tool = [this](const char* name) {
        std::string key = std::string(name) + "Path";
        setting(key.c_str(), configToolPath(name).cString());
    };

    heading("# 1. Features");
    boolean("audioCDSupport");
    boolean("cdrdao");
    boolean("copySupport");
    setting("imageOnTheFly", imageOnTheFly);
    setting("laser", laser);
    boolean("MP3decoding");
    boolean("simulation");
    setting("useUTF8", mkisofsWithUTF8);
    integer("verify");

    heading("# 2. Server");
    if (!html) {
        setting("group", group.cString());
        setting("user", user.cString());
    }
    integer("portNo");
    setting("statusPortNo", static_cast<int>(statusPortNo));
    integer("maxOpenConnections");

    heading("# 3. Directories");
    text("exportDir");
    text("logDir");
    text("projectsDir");
    text("spoolDir");

    heading("# 4. Cache");
    integer("maxMBytesInSpoolDir");
    integer("maxMBytesPerSession");
    integer("maxOpenSessions");
    integer("reservedMBytes");

    heading("# 5. CD-ROM(s) and CD-writer(s)");
    integer("defaultSpeed");
    setting("maxSpeed", maxSpeed);
    boolean("useBurnFree");

    heading("# 6. Programs");
    tool("cdrdao");
    tool("cdrecord");
    if (getActiveBoolean("DVDSupport")) {
        tool("dvd+rw-format");
        tool("dvd+rw-mediainfo");
        tool("growisofs");
    }
    tool("mkisofs");
    text("mpg123Path");
    text("ogg123Path");
    tool("readcd");
    text("soxPath");

    heading("# 7. Options");
    boolean("anonymousUse");
    text("cdrecordArgs");
    text("debug");
    text("defaultFilesDir");
    boolean("ejectOnDone");
    boolean("ejectOnReservation");
    if (!eMailOnError.isEmpty())
        setting("eMailOnError", eMailOnError.cString());
    else
        setting("#eMailOnError", "root@localhost");
    integer("logLevel");
    text("logoURL");
    setting("maxCopies", maxCopies);
    text("mkisofsArgs");
    setting("organization", organization.cString());
    setting("removeSessions", removeSessions);
    boolean("showUsers");
    setting("waitForCD", waitForCD);

    auto* result = new String(outputText);
    outputText.assign("");
    return result;
}

String* Config::configurationPage() {
    std::unique_ptr<String> body(configText(true));
    auto* page = new String("<html>\n");
    page->append("<head><title>Configuration of QVBserver</title></head>")
        ->append("<body>\n\n")
        ->append("<h1># Configuration of QVBserver</h1>\n\n")
        ->append(body.get())
        ->append("</body>\n")
        ->append("</html>\n");
    return page;
}

void Config::writeNewConfigFile() {
    int fd = open(configFile.cString(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw new Exception("Cannot create configFile %s", configFile.cString());
    std::unique_ptr<String> body(configText(false));
    std::string text = std::string("# Configuration of QVBserver\n") +
                       "# See config.html for details\n\n" + body->cString();
    bool ok = writeAll(fd, text);
    giveTo(fd, uid, gid);
    if (close(fd) != 0 || !ok)
        throw new Exception("Cannot create configFile %s", configFile.cString());
}

void Config::writeGreetingFile() {
    FILE* f = fopen(greetingFile.cString(), "w");
    if (f == nullptr)
        throw new Exception("Cannot create %s", greetingFile.cString());
    fputs("Welcome to QVBserver.\n", f);
    fputs("\n", f);
    fprintf(f, "This is the contents of %s.\n", greetingFile.cString());
    fclose(f);
}

void Config::writeWaitForCDFile() {
    FILE* f = fopen(waitForCDFile.cString(), "w");
    if (f == nullptr)
        throw new Exception("Cannot create %s", waitForCDFile.cString());
    fputs("The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n",
          f);
    fputs("Please insert a CD-R(W) and wait until it is ejected!\n", f);
    fputs("\n", f);
    fprintf(f, "This is the contents of %s.\n", waitForCDFile.cString());
    fclose(f);
}
