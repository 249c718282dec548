// Reading the main file and its "-root" companion into the items and plain settings.
#include "config/Config.h"

#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace {

bool keyIs(const char* key, const char* name) {
    return strcasecmp(key, name) == 0;
}

// The plain numeric lines take only a whole decimal number, unlike the items.
int completeDecimal(const char* text) {
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    // strtol would also accept leading blanks and a plus sign; the test of the first character
    // refuses them. "-5" passes, "+5" and a lone "-" fail, and "12x" fails below because end stops
    // at the "x".
    bool digits = end != text && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
    if (!digits || *end != '\0' || errno != 0 || value < INT_MIN || value > INT_MAX)
        throw new Exception("invalid integer value");
    return static_cast<int>(value);
}

} // namespace

// Writes each of the three files that is missing or empty, then reads the main file and after it
// the root file. The new values go live only in activate() at the end: if the main file cannot be
// opened, the exception leaves before that and the active values stay as they were.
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
    // With the flag off, setPlain() accepts group and user, and readFile() skips its reset. The
    // line numbers from the main file therefore survive, and an item set there is refused here as
    // already set.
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
        // Only the main file has to exist; a root file that cannot be opened is passed over
        // without a message.
        return;
    }
    if (readingMainFile) {
        // -1 means "not set in this read". Without the reset, a reload would refuse the items set
        // by the read before it as duplicates.
        for (int i = 0; i < itemCount; i++)
            items[i]->lineNo = -1;
        for (int i = 0; i < itemCount; i++) {
            ConfigItem::copyValue(items[i]->editorValue(), items[i]->fileValue());
            items[i]->message.assign("");
        }
        writerCount = 0;
    }
    // A line is read whole, however long: read in pieces, the rest of a long value or
    // comment would be taken for a line of its own, and could set another item.
    char* line = nullptr;
    // Given a null pointer and capacity 0, getline allocates the buffer itself, then reuses and
    // enlarges it for later lines, so one free after the loop is enough.
    size_t capacity = 0;
    int lineNo = 0;
    while (getline(&line, &capacity, f) != -1) {
        lineNo++;
        String key;
        String value;
        // A blank line splits into two empty parts and is skipped here. "=5" has an empty key but
        // a value, so it goes on to setFromLine().
        if (!splitLine(line, key, value) || (key.isEmpty() && value.isEmpty()))
            continue;
        // A bad line does not end the read: it is logged and recorded, and the next line follows.
        // As setError() keeps the first error of a level, later ones of the same level are found
        // in the log only.
        try {
            setFromLine(lineNo, key.cString(), value.cString());
        } catch (Exception* e) {
            // Exceptions are thrown as pointers to heap objects, so the catcher has to delete
            // them.
            std::unique_ptr<Exception> guard(e);
            std::string text = std::string("Error in ") + path.cString() + ": line " +
                               std::to_string(lineNo) + ": \"" + key.cString() + "=" +
                               value.cString() + "\": " + e->getMessage().cString();
            theLog.log(1, text.c_str());
            setError(errorLevelError, String(text.c_str()), e->getPage().cString());
        }
    }
    free(line);
    fclose(f);
}

// Returns false only for a line with "#" in its first column. After a blank the "#" counts as a
// key: " # note" gives key "#" and value "note".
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
    // The whole run of blanks and equals signs separates key from value, so "a=5", "a 5" and "a ==
    // 5" all give "a" and "5". A value can therefore not begin with "=".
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
        // The first line that sets an item wins; a later one is refused before its value is
        // parsed.
        if (item->lineNo >= 0)
            throw new Exception("%s already set in line %d", key, item->lineNo);
        // Parsed before the line number is noted: if the value is refused, the item still counts
        // as unset and a later line may set it.
        ConfigItem::setFromText(item->fileValue(), value);
        item->lineNo = lineNo;
        return;
    }
    if (std::strncmp(key, "device.", 7) == 0) {
        // Drive items are made from their lines, starting with the parsed number in all four
        // values. The unique_ptr frees the item if addItem() throws, and gives it up only once it
        // has been added.
        auto item = std::make_unique<ConfigItem>(key, new Integer(::parseInteger(value)));
        addItem(item.get());
        item.release();
        return;
    }
    setPlain(key, value);
}

// Handles the settings that are not items. Apart from the log switches, which go through the
// logLevel item, a value stored here counts at once and does not wait for activate().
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
        // A true switch can only raise the level in force. At level 2, a true logVerbose puts 4
        // into the file value of logLevel, which activate() then makes active; at level 4 or above
        // it returns before the checks below.
        int wanted = keyIs(key, "logRequests") ? 3 : keyIs(key, "logVerbose") ? 4 : 5;
        if (!::parseBoolean(value) || logLevel.load() >= wanted)
            return;
        ConfigItem* item = findItem("logLevel");
        if (item == nullptr)
            throw new Exception("logLevel does not exist");
        // An explicit logLevel line read earlier takes precedence over the switches.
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
    } else if (keyIs(key, "pamAllowedUsers")) {
        // Read by the root gate alone, from the root file only.
        if (readingMainFile)
            theLog.log(1, "pamAllowedUsers counts only in the root config file");
    } else if (keyIs(key, "imageFile")) {
        throw new Exception("now internal, remove line");
    } else if (keyIs(key, "maxStoreMBs")) {
        throw new Exception(": use maxMBytesInSpoolDir (see QVBserver/config.eg)");
    } else {
        throw new Exception("unknown symbol");
    }
}

// Runs after both files are read, so that values from either become active together. The cached
// fields are taken from the active values and must be refreshed after the copy.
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
    pushSettings();
}
