#include "PamPolicy.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sstream>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* rootConfigFile = "/etc/QVBserver/config-root";
constexpr const char* stateFile = "/run/QVBrootGate.pam";
constexpr uid_t firstOrdinaryUid = 1000;
// Failures older than this are forgotten.
constexpr long forgetSeconds = 15 * 60;
constexpr size_t maxAccountsKept = 1000;

// Test installations point the gate at files of their own; only a caller that is root
// already may do so. Taken by prepare, before the environment is cleared.
std::string configOverride;
std::string stateOverride;

std::string overridable(const std::string& value, const char* fallback) {
    return value.empty() ? fallback : value;
}

std::string rootCallersPath(const char* variable) {
    const char* value = getenv(variable);
    if (value != nullptr && value[0] == '/' && strlen(value) < 1024 && getuid() == 0)
        return value;
    return "";
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// The names of "pamAllowedUsers" in the root configuration file, separated by blanks
// or commas; nothing when the file may have been written by anybody but root.
bool listedAsAllowed(const std::string& user) {
    std::string path = overridable(configOverride, rootConfigFile);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
                      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0
                  ? fdopen(fd, "r")
                  : nullptr;
    if (f == nullptr) {
        close(fd);
        return false;
    }
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr) {
        std::string text = line;
        size_t equals = text.find('=');
        if (text.empty() || text[0] == '#' || equals == std::string::npos)
            continue;
        if (strcasecmp(trim(text.substr(0, equals)).c_str(), "pamAllowedUsers") != 0)
            continue;
        std::string names = text.substr(equals + 1);
        for (char& c : names)
            if (c == ',' || c == '\t' || c == '\n' || c == '\r')
                c = ' ';
        std::istringstream words(names);
        std::string name;
        while (words >> name)
            found = found || name == user;
    }
    fclose(f);
    return found;
}

long nowSeconds() {
    return static_cast<long>(time(nullptr));
}

struct Record {
    int failures = 0;
    long last = 0;       // time of the last failure
    long nextMillis = 0; // no check before this time (milliseconds since the epoch)
};

long nowMillis() {
    using namespace std::chrono;
    return static_cast<long>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::map<std::string, Record> readState(int fd) {
    std::map<std::string, Record> state;
    std::string text;
    char buffer[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    std::istringstream lines(text);
    std::string line;
    long now = nowSeconds();
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string user;
        Record r;
        if (fields >> user >> r.failures >> r.last >> r.nextMillis && r.failures > 0 &&
            now - r.last < forgetSeconds)
            state[user] = r;
    }
    return state;
}

void writeState(int fd, const std::map<std::string, Record>& state) {
    std::string text;
    size_t kept = 0;
    for (const auto& [user, r] : state) {
        if (kept++ >= maxAccountsKept)
            break;
        text += user + " " + std::to_string(r.failures) + " " + std::to_string(r.last) + " " +
                std::to_string(r.nextMillis) + "\n";
    }
    if (ftruncate(fd, 0) != 0)
        return;
    lseek(fd, 0, SEEK_SET);
    if (write(fd, text.data(), text.size()) < 0) {
    }
}

// Names as PAM modules and the passwd file know them; nothing that could split a line
// of the state file.
bool plainName(const std::string& user) {
    if (user.empty() || user.size() > 64 || user[0] == '-')
        return false;
    for (char c : user)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
              c == '@'))
            return false;
    return true;
}

} // namespace

void PamPolicy::prepare() {
    configOverride = rootCallersPath("QVBrootGateConfig");
    stateOverride = rootCallersPath("QVBrootGatePamState");
}

std::string PamPolicy::refusal(const std::string& user) {
    if (!plainName(user))
        return "not a user name";
    // A name the system does not know is no local account (root and the system
    // accounts are all known): it is left to the PAM modules.
    struct passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr)
        return "";
    if (pw->pw_uid == 0)
        return "root is never checked";
    if (pw->pw_uid < firstOrdinaryUid && !listedAsAllowed(user))
        return "a system account, not listed in pamAllowedUsers";
    return "";
}

long PamPolicy::pauseMillis(int failures) {
    if (failures <= 0)
        return 0;
    long pause = 250;
    for (int i = 1; i < failures && pause < 16000; i++)
        pause *= 2;
    return pause < 16000 ? pause : 16000;
}

PamPolicy::Turn::Turn(const std::string& name) : user(name) {
    std::string path = overridable(stateOverride, stateFile);
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    for (;;) {
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            return; // without a state file the checks still run, one per process
        auto state = readState(fd);
        auto it = state.find(user);
        long wait = it == state.end() ? 0 : it->second.nextMillis - nowMillis();
        if (wait <= 0)
            return;
        // Other accounts are checked meanwhile.
        flock(fd, LOCK_UN);
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
}

void PamPolicy::Turn::record(bool success) {
    if (fd < 0)
        return;
    auto state = readState(fd);
    if (success) {
        state.erase(user);
    } else {
        Record& r = state[user];
        r.failures++;
        r.last = nowSeconds();
        r.nextMillis = nowMillis() + pauseMillis(r.failures);
    }
    writeState(fd, state);
}

PamPolicy::Turn::~Turn() {
    if (fd >= 0)
        close(fd);
}
