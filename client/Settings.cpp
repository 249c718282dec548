/*
 * Builds the connection settings in layers and finds the password for the login. The file reader
 * and the environment reader write into the same caller-owned Settings, and the later call
 * overwrites what the earlier one set, so the order of the calls decides which source wins. The
 * password is looked up only when obtainPassword is called: in the settings, then in the password
 * file, then at the terminal. Failures leave as ClientError with an exit status.
 */
#include "Settings.h"

#include "ClientError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

namespace {
std::string trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    // The carriage return is dropped at the end only, so a file with CRLF line ends gives the same
    // values: "tls = no\r" yields "no" for its value.
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The words are matched exactly, in lower case. On any other word `out` keeps its value and the
// caller reports the line.
bool parseBool(const std::string& value, bool& out) {
    if (value == "yes" || value == "true" || value == "on" || value == "1")
        out = true;
    else if (value == "no" || value == "false" || value == "off" || value == "0")
        out = false;
    else
        return false;
    return true;
}

std::string homeDirectory() {
    const char* home = getenv("HOME");
    // An unset or empty HOME falls back to the password database, and a user without an entry
    // there gets "/".
    if (home != nullptr && home[0] != '\0')
        return home;
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_dir : "/";
}
} // namespace

std::string configDirectory() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/')
        return std::string(xdg) + "/qvb";
    return homeDirectory() + "/.config/qvb";
}

void readSettingsFile(const std::string& path, Settings& settings, bool mustExist) {
    std::ifstream in(path);
    if (!in) {
        // Without mustExist only ENOENT passes silently and leaves the settings untouched; a file
        // that exists but cannot be opened, for lack of permission say, is still an error.
        if (mustExist || errno != ENOENT)
            throw ClientError("cannot read " + path + ": " + strerror(errno), exitUsage);
        return;
    }
    settings.configFile = path;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        // The first "=" splits the line, so a value may hold more of them: "user = a=b" gives
        // "a=b". A "#" after the value is part of the value.
        size_t equals = text.find('=');
        std::string where = path + ":" + std::to_string(number) + ": ";
        if (equals == std::string::npos)
            throw ClientError(where + "expected \"key = value\"", exitUsage);
        std::string key = trim(text.substr(0, equals));
        std::string value = trim(text.substr(equals + 1));
        bool flag = false;
        if (key == "server" || key == "servers") {
            settings.server = value;
        } else if (key == "user") {
            settings.user = value;
        } else if (key == "password-file") {
            settings.passwordFile =
                value.rfind("~/", 0) == 0 ? homeDirectory() + value.substr(1) : value;
        } else if (key == "tls" || key == "insecure" || key == "local-upload" ||
                   key == "discover") {
            // The last arm of the choice below stands for "local-upload"; a further yes-or-no key
            // needs an arm of its own, or it would set localUpload.
            if (!parseBool(value, flag))
                throw ClientError(where + key + " must be yes or no", exitUsage);
            (key == "tls"        ? settings.tls
             : key == "insecure" ? settings.insecure
             : key == "discover" ? settings.discover
                                 : settings.localUpload) = flag;
        } else if (key == "timeout") {
            char* end = nullptr;
            long seconds = strtol(value.c_str(), &end, 10);
            // strtol clamps an overflowing number to the limits of long, which the range refuses;
            // the test of `end` refuses a tail such as "60s".
            if (value.empty() || *end != '\0' || seconds < 1 || seconds > 86400)
                throw ClientError(where + "timeout must be a number of seconds", exitUsage);
            settings.timeoutSeconds = static_cast<int>(seconds);
        } else {
            throw ClientError(where + "unknown setting \"" + key + "\"", exitUsage);
        }
    }
}

void readSettingsEnvironment(Settings& settings) {
    if (const char* server = getenv("QVB_SERVER"); server != nullptr && server[0] != '\0')
        settings.server = server;
    if (const char* user = getenv("QVB_USER"); user != nullptr && user[0] != '\0')
        settings.user = user;
    // Unlike the two above, an empty QVB_PASSWORD is stored; obtainPassword takes an empty
    // password as none given.
    if (const char* password = getenv("QVB_PASSWORD"); password != nullptr)
        settings.password = password;
}

std::string askTerminal(const std::string& prompt, bool secret) {
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        throw ClientError("no terminal to ask for " + prompt, exitUsage);
    // Echo goes off before the prompt is shown: what is typed after the prompt is the
    // answer and must not be flushed with the typeahead (TCSAFLUSH drops what came
    // before the prompt only).
    termios saved{};
    bool restore = secret && tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t shown = write(tty, prompt.data(), prompt.size());
    (void)shown;
    std::string answer;
    char c;
    ssize_t n;
    while ((n = read(tty, &c, 1)) == 1 && c != '\n')
        answer += c;
    // Worked out before the calls below can change errno; the exception waits until echo is back
    // and the terminal is closed.
    bool interrupted = n < 0 && errno == EINTR;
    if (restore) {
        // Whatever is typed after this answer (the next one, say) is kept.
        tcsetattr(tty, TCSANOW, &saved);
        ssize_t newline = write(tty, "\n", 1);
        (void)newline;
    }
    close(tty);
    if (interrupted)
        throw ClientError("interrupted", exitInterrupted);
    return answer;
}

std::string obtainPassword(const Settings& settings, const std::string& prompt) {
    if (!settings.password.empty())
        return settings.password;
    if (!settings.passwordFile.empty()) {
        std::ifstream in(settings.passwordFile);
        std::string line;
        if (!in || !std::getline(in, line))
            throw ClientError("cannot read the password from " + settings.passwordFile, exitUsage);
        // Only the carriage return of a CRLF line goes; blanks stay, since they may belong to the
        // password.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }
    return askTerminal(prompt, true);
}
