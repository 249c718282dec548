#include "config/ConfigEditor.h"

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "config/WriterEntry.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Html.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

std::atomic<ConfigEditor::ReloadRequester> reloadRequester{nullptr};
std::atomic<int> refusalPauseMillis{1000};
// The pause the last refused post of this thread still owes its client.
thread_local int owedPauseMillis = 0;

const char* const cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const redNote = "<font color=\"#FF0000\">%s</font>";
// What a rewrite leaves of a file none of whose lines remain.
const char* const keptHeading = "# Configuration of QVBserver\n";

bool isPasswordField(const std::string& name) {
    return strcasecmp(name.c_str(), "password") == 0 ||
           strcasecmp(name.c_str(), "newPassword") == 0 ||
           strcasecmp(name.c_str(), "newPassword2") == 0;
}

// The posted lines as the log may show them: the password fields without their values.
std::string withoutPasswords(const char* form) {
    std::string out;
    for (const char* p = form; *p != '\0';) {
        const char* end = std::strchr(p, '\n');
        std::string line = end != nullptr ? std::string(p, end) : std::string(p);
        size_t start = line.find_first_not_of(' ');
        size_t equals = line.find('=');
        if (start != std::string::npos && equals != std::string::npos &&
            isPasswordField(line.substr(start, line.find_first_of(" =", start) - start)))
            line = line.substr(0, equals + 1) + "*";
        out += line;
        if (end == nullptr)
            break;
        out += '\n';
        p = end + 1;
    }
    return out;
}

// Compares without stopping at the first difference, so that the time taken tells
// nothing about how much of a guess was right.
bool sameSecret(const std::string& a, const std::string& b) {
    size_t n = std::max(a.size(), b.size());
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; i++) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

void pauseMillis(int milliseconds) {
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void refusePassword(ConfigItem* password, const char* text) {
    char note[128];
    snprintf(note, sizeof note, redNote, text);
    password->message.assign(note);
    throw new Exception("%s", text);
}

// The key of a line as the configuration reader splits it; "" for none.
std::string lineKey(const char* line) {
    String key;
    String value;
    if (!Config::splitLine(line, key, value))
        return "";
    return key.cString();
}

// For a line "#" + a setting: the key right after the "#", or after blanks when an
// "=" follows it, so that a sentence that merely begins with a name stays a comment.
// "" for other lines.
std::string commentedKey(const std::string& line) {
    if (line.empty() || line[0] != '#')
        return "";
    std::string key = lineKey(line.c_str() + 1);
    if (key.empty() || (line.size() > 1 && line[1] != ' ' && line[1] != '\t'))
        return key;
    size_t after = line.find(key, 1) + key.size();
    size_t next = line.find_first_not_of(" \t", after);
    return next != std::string::npos && line[next] == '=' ? key : "";
}

std::string lowerCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// The lines of a file, each split once: keys compare without regard to letter case,
// as the reader compares them.
class ConfigLines {
public:
    explicit ConfigLines(const std::string& text) {
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(at, end - at);
            settings[lowerCase(lineKey(line.c_str()))].push_back(lines.size());
            if (std::string key = commentedKey(line); !key.empty())
                commented[lowerCase(key)].push_back(lines.size());
            lines.push_back(line);
            at = end + 1;
        }
        removed.assign(lines.size(), false);
    }
    // The lines that set `name`, first one first.
    const std::vector<size_t>& setting(const char* name) { return settings[lowerCase(name)]; }
    const std::vector<size_t>& commentedSetting(const char* name) {
        return commented[lowerCase(name)];
    }
    void replace(size_t line, const std::string& text) { lines[line] = text; }
    void remove(size_t line) { removed[line] = true; }
    void append(const std::string& text) { appended.push_back(text); }
    std::string text() const {
        std::string out;
        for (size_t i = 0; i < lines.size(); i++)
            if (!removed[i])
                out += lines[i] + "\n";
        for (const std::string& line : appended)
            out += line + "\n";
        return out;
    }

private:
    std::vector<std::string> lines;
    std::vector<bool> removed;
    std::vector<std::string> appended;
    std::unordered_map<std::string, std::vector<size_t>> settings;
    std::unordered_map<std::string, std::vector<size_t>> commented;
};

// The file a configuration path names in the end, so that a symbolic link stays one.
std::string targetOf(const char* path) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) != nullptr)
        return resolved;
    return path;
}

bool syncAndClose(int fd) {
    bool ok = fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// Replaces the file by `text`: a new file beside it, synced, then renamed over it, so
// that a crash or a full disk leaves the old file whole. Mode and owner are kept.
void replaceFile(const char* shownPath, const std::string& text) {
    std::string path = targetOf(shownPath);
    struct stat st;
    bool known = stat(path.c_str(), &st) == 0;
    mode_t mode = known ? (st.st_mode & 07777) : 0644;
    std::string temporary = path + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // A directory the server may not write into: the file is rewritten in place.
        if (errno != EACCES && errno != EPERM && errno != EROFS)
            throw new Exception("Cannot write %s", shownPath);
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            throw new Exception("Cannot write %s", shownPath);
        if (!writeAll(fd, text) || !syncAndClose(fd))
            throw new Exception("Cannot write %s", shownPath);
        return;
    }
    bool ok = writeAll(fd, text) && fchmod(fd, mode) == 0;
    if (ok && known && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Only root may give a file away; the server's own file stays its own.
    }
    ok = syncAndClose(fd) && ok;
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        throw new Exception("Cannot write %s", shownPath);
    }
    // The rename itself reaches the disk with the directory.
    std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 1 : path.rfind('/'));
    int dirFd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)fsync(dirFd);
        close(dirFd);
    }
}

} // namespace

void ConfigEditor::setReloadRequester(ReloadRequester requester) {
    reloadRequester.store(requester);
}

void ConfigEditor::serveRefusalPause() {
    int owed = owedPauseMillis;
    owedPauseMillis = 0;
    if (owed > 0)
        pauseMillis(owed);
}

void ConfigEditor::setRefusalPauseMillis(int milliseconds) {
    refusalPauseMillis.store(milliseconds < 0 ? 0 : milliseconds);
}

String* ConfigEditor::speedSelect(const WriterEntry& writer, const char* medium) {
    std::string name = std::string(writer.identity.cString()) + "." + medium;
    ConfigItem* item = theConfig.findItem(name.c_str());
    if (item == nullptr)
        throw new Exception("%s does not exist", name.c_str());
    if (!item->isInteger())
        throw new Exception("Integer expected");
    int selected = static_cast<Integer*>(item->editorValue())->intValue();
    bool dvd = name.size() >= 4 && name.compare(name.size() - 4, 4, ".DVD") == 0;
    bool dvdWrite = name.find(".DVD-") != std::string::npos ||
                    name.find(".DVD+") != std::string::npos ||
                    name.find(".BD-") != std::string::npos;
    std::string text = "<select name=\"" + htmlEscape(name.c_str()) + "\" size=\"1\">\n" +
                       "<option value=\"0\">-</option>\n";
    for (int s = 1; s <= 64; s++) {
        if ((s >= 3 && s % 2 != 0) || (s >= 13 && s % 4 != 0) || (dvd && s > 32) ||
            (dvdWrite && s > 16))
            continue;
        text += "<option value=\"" + std::to_string(s) + "\"" + (s == selected ? " selected" : "") +
                ">" + std::to_string(s) + "x</option>\n";
    }
    text += "</select>\n";
    return new String(text.c_str());
}

String* ConfigEditor::writersTable() {
    static const char* const media[] = {"CD",      "CD-R",  "CD-RW",  "DVD",      "DVD-R",
                                        "DVD-RW",  "DVD+R", "DVD+RW", "DVD+R-DL", "DVD-R-DL",
                                        "DVD-RAM", "BD-R",  "BD-RE"};
    // Every drive has the first eight items; the others only drives that reported
    // those media.
    constexpr size_t alwaysThere = 8;
    std::string text;
    for (int i = 0; i < theConfig.writerCount; i++) {
        const WriterEntry& writer = theConfig.writers[i];
        text += std::string("<tr>") + cellStart + std::to_string(i + 1) + "</td>" + cellStart +
                htmlEscape(writer.name.cString()) + "</td>";
        for (size_t m = 0; m < std::size(media); m++) {
            const char* medium = media[m];
            std::string name = std::string(writer.identity.cString()) + "." + medium;
            if (m >= alwaysThere && theConfig.findItem(name.c_str()) == nullptr) {
                text += std::string(cellStart) + "-</td>";
                continue;
            }
            std::unique_ptr<String> select(speedSelect(writer, medium));
            text += std::string(cellStart) + select->cString() + "</td>";
        }
        text += "</tr>\n";
    }
    return new String(text.c_str());
}

void ConfigEditor::handleConfigPost(const char* form) {
    theLog.logCategory("POST", "%s", withoutPasswords(form).c_str());

    std::string newPassword;
    std::string newPassword2;
    bool changeAsked = false;
    for (const char* p = form; *p != '\0';) {
        while (*p == '\n' || *p == ' ')
            p++;
        if (*p == '\0')
            break;
        const char* nameStart = p;
        while (*p != '\0' && *p != '\n' && *p != ' ' && *p != '=')
            p++;
        std::string name(nameStart, p);
        if (name.empty()) {
            // A line that starts with "=" names nothing.
            while (*p != '\0' && *p != '\n')
                p++;
            continue;
        }
        while (*p == ' ')
            p++;
        if (*p != '=')
            continue;
        p++;
        const char* valueStart = p;
        while (*p != '\0' && *p != '\n')
            p++;
        std::string value(valueStart, p);
        if (name == "newPassword") {
            newPassword = value;
            changeAsked = true;
        } else if (name == "newPassword2") {
            newPassword2 = value;
            changeAsked = true;
        } else if (Config::isProgramItem(name.c_str())) {
            // Whoever knows the editor password must not choose what the server runs:
            // program paths change in the configuration file only.
            theLog.log(2, emptyString.append("ConfigEditor: ")
                              ->append(name.c_str())
                              ->append(" is changed in the configuration file only"));
        } else if (ConfigItem* item = theConfig.findItem(name.c_str()); item != nullptr) {
            ConfigItem::setFromText(item->editorValue(), value.c_str());
        }
    }

    ConfigItem* password = theConfig.findItem("password");
    if (password == nullptr)
        throw new Exception("password does not exist");
    std::string typed = static_cast<String*>(password->editorValue())->cString();
    // Without a readable, non-empty password file no password is right.
    String stored;
    bool readable = theConfig.readPassword(stored) && !stored.isEmpty();
    if (!readable || !sameSecret(typed, stored.cString())) {
        // Guessing at network speed is not possible: the answer waits, outside the
        // editor lock (the caller serves the pause).
        owedPauseMillis = refusalPauseMillis.load();
        refusePassword(password, "Invalid password");
    }

    // Both fields empty: the form was sent without a new password.
    if (changeAsked && (!newPassword.empty() || !newPassword2.empty())) {
        if (newPassword != newPassword2)
            refusePassword(password, "Do not match");
        // The password file is read up to the first control character: a password
        // holding one would be stored and then never match.
        for (char c : newPassword)
            if (static_cast<unsigned char>(c) < 32)
                refusePassword(password, "Invalid new password");
        theConfig.storePassword(newPassword.c_str());
        static_cast<String*>(password->editorValue())->assign(newPassword.c_str());
    }

    for (int i = 0; i < theConfig.getItemCount(); i++) {
        ConfigItem* item = theConfig.getItem(i);
        if (item != password)
            ConfigItem::copyValue(item->fileValue(), item->editorValue());
    }
    saveConfigFile();
    theConfig.setError(Config::errorLevelPending, String("Reload config pending"),
                       "Close all connections to QVBserver!");
    if (ReloadRequester requester = reloadRequester.load(); requester != nullptr)
        requester();
}

void ConfigEditor::saveConfigFile() {
    const char* path = theConfig.configFile.cString();
    std::string text;
    if (!readWholeFile(path, text))
        throw new Exception("Cannot open %s", path);
    if (text.empty() || text.back() != '\n')
        text += '\n';
    // Items are distinct without regard to letter case, so a line rewritten for one
    // item is never looked for again: the lines are split once.
    ConfigLines file(text);

    for (int i = 0; i < theConfig.getItemCount(); i++) {
        ConfigItem* item = theConfig.getItem(i);
        const char* name = item->getName().cString();
        // cdrecordWantsTAO is what the reload found out about the installed cdrecord,
        // like gracetime: written, it would outlive a change of the tool.
        if (strcasecmp(name, "gracetime") == 0 || strcasecmp(name, "password") == 0 ||
            strcasecmp(name, "cdrecordWantsTAO") == 0)
            continue;
        std::unique_ptr<String> setting(theConfig.itemToString(i));
        std::string t = setting->cString();
        const std::vector<size_t>& lines = file.setting(name);
        if (!lines.empty()) {
            if (t.rfind("device.", 0) == 0) {
                // Per-drive lines gather at the end; a zero speed is the default and
                // goes. Every line of the drive goes: a second one left behind would
                // come first now and be read instead of the value set.
                for (size_t line : lines)
                    file.remove(line);
                bool zero = t.size() >= 2 && t.compare(t.size() - 2, 2, "=0") == 0 &&
                            !(t.size() >= 5 && t.compare(t.size() - 5, 5, ".CD=0") == 0);
                if (!zero)
                    file.append(t);
            } else {
                file.replace(lines.front(), t);
            }
            continue;
        }
        if (ConfigItem::sameValue(item->fileValue(), item->defaultValue()))
            continue;
        const std::vector<size_t>& commented = file.commentedSetting(name);
        if (!commented.empty())
            file.replace(commented.front(), t);
        else
            file.append(t);
    }
    // Dropped lines may leave nothing; an empty file would be taken for a missing
    // one and written anew from the values of the moment.
    std::string rewritten = file.text();
    if (rewritten.empty())
        rewritten = keptHeading;
    replaceFile(path, rewritten);
}

String* ConfigEditor::configurationPage() {
    return theConfig.configurationPage();
}
