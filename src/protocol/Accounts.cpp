#include "protocol/Accounts.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Log.h"
#include "foundation/RootGate.h"

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The salt of the old form: one constant of every older installation, not stored.
constexpr const char* oldSalt = "Xq";
// The yescrypt parameters written (the library's default cost) and the only ones read:
// a stored hash may not make a login cost more than a login costs.
constexpr const char* yescryptPrefix = "$y$j9T$";
constexpr unsigned long maxSha512Rounds = 500000;

bool isHashCharacter(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '/';
}

bool allHashCharacters(const std::string& s, size_t from, size_t to) {
    if (from > to || to > s.size())
        return false;
    for (size_t i = from; i < to; i++)
        if (!isHashCharacter(s[i]))
            return false;
    return true;
}

// "$y$j9T$" salt "$" 43 characters.
bool isYescryptForm(const std::string& h) {
    size_t start = strlen(yescryptPrefix);
    if (h.compare(0, start, yescryptPrefix) != 0)
        return false;
    size_t dollar = h.find('$', start);
    if (dollar == std::string::npos || dollar == start || dollar - start > 86)
        return false;
    return allHashCharacters(h, start, dollar) && h.size() == dollar + 1 + 43 &&
           allHashCharacters(h, dollar + 1, h.size());
}

// "$6$" ["rounds=" N "$"] salt (at most 16) "$" 86 characters.
bool isSha512Form(const std::string& h) {
    if (h.compare(0, 3, "$6$") != 0)
        return false;
    size_t start = 3;
    if (h.compare(start, 7, "rounds=") == 0) {
        size_t digits = start + 7;
        size_t end = digits;
        unsigned long rounds = 0;
        while (end < h.size() && end - digits < 7 && h[end] >= '0' && h[end] <= '9')
            rounds = rounds * 10 + static_cast<unsigned long>(h[end++] - '0');
        if (end == digits || end >= h.size() || h[end] != '$' || rounds > maxSha512Rounds)
            return false;
        start = end + 1;
    }
    size_t dollar = h.find('$', start);
    if (dollar == std::string::npos || dollar - start > 16)
        return false;
    return allHashCharacters(h, start, dollar) && h.size() == dollar + 1 + 86 &&
           allHashCharacters(h, dollar + 1, h.size());
}

// crypt_r of a password with a setting; empty on failure. Sessions hash on several
// threads at once.
std::string cryptText(const char* password, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(password != nullptr ? password : "", setting, data.get());
    std::string text = result != nullptr && result[0] != '*' ? result : "";
    explicit_bzero(data.get(), sizeof *data);
    return text;
}

// Compares without stopping at the first difference.
bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); i++)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The guard of `currentAccounts`: held only while the pointer is read or replaced.
std::mutex currentLock;
std::shared_ptr<Accounts> currentAccounts;

// A value as it is stored: no field separator, and no line break, which would let a
// value start a line of its own.
std::string stored(const char* value) {
    std::string s = value != nullptr ? value : "";
    for (char& c : s)
        if (c == ':' || c == '\n' || c == '\r')
            c = '_';
    return s;
}

// Every account is in the one file: it is written beside it and renamed over it, so
// that a full disk or a stop midway leaves the old content. A directory that takes no
// new file (the file alone is the server's) gets the content written in place.
bool replaceContent(const char* path, const std::string& text) {
    std::string target = path;
    if (char* real = realpath(path, nullptr)) {
        target = real; // a link to the file stays a link
        free(real);
    }
    struct stat old;
    // A file the server may not write stays as it is, whoever owns the directory.
    if (stat(target.c_str(), &old) != 0 || access(target.c_str(), W_OK) != 0)
        return false;
    std::string temporary = target + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM)
            return false;
        fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0)
            return false;
        bool ok = writeAll(fd, text);
        return close(fd) == 0 && ok;
    }
    bool ok = fchmod(fd, old.st_mode & 07777) == 0;
    if (ok && geteuid() == 0)
        ok = fchown(fd, old.st_uid, old.st_gid) == 0;
    ok = ok && writeAll(fd, text) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), target.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

void copyOut(char* target, const std::string& value, int size) {
    size_t n =
        value.size() < static_cast<size_t>(size - 1) ? value.size() : static_cast<size_t>(size - 1);
    memcpy(target, value.data(), n);
    target[n] = '\0';
}

} // namespace

Accounts::Accounts() : path(theConfig.accountsFile) {}

Accounts::Accounts(const char* file) : path(file) {}

// Whole lines are read, however long: a piece of an overlong line read on its own
// could pass for an account line of somebody else.
Accounts::Entry Accounts::lookup(const std::string& id) const {
    std::string text;
    if (!readWholeFile(path.cString(), text))
        throw new Exception("Cannot open %s.", path.cString());
    Entry entry;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t first = line.find(':');
        if (first == std::string::npos)
            continue;
        if (line.compare(0, first, id) != 0 || first != id.size())
            continue;
        size_t second = line.find(':', first + 1);
        if (second == std::string::npos) {
            entry.hash = line.substr(first + 1);
        } else {
            entry.hash = line.substr(first + 1, second - first - 1);
            size_t third = line.find(':', second + 1);
            entry.eMail = line.substr(second + 1, third == std::string::npos ? std::string::npos
                                                                             : third - second - 1);
        }
        entry.found = true;
        return entry;
    }
    return entry;
}

void Accounts::getByID(const char* id, char* hash, char* eMail, int size) {
    if (size < 20)
        throw new Exception("Accounts::getByID: size = %d.", size);
    std::lock_guard<std::mutex> guard(lock);
    Entry entry = lookup(stored(id));
    copyOut(hash, entry.hash, size);
    copyOut(eMail, entry.eMail, size);
}

void Accounts::add(const char* id, const char* hash, const char* eMail) {
    std::string key = stored(id);
    std::lock_guard<std::mutex> guard(lock);
    // A file that does not exist yet holds no account.
    if (access(path.cString(), F_OK) == 0 && lookup(key).found)
        throw new Exception("ID already in use.");
    std::string line = key + ":" + stored(hash) + ":" + stored(eMail) + "\n";
    int fd = open(path.cString(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw new Exception("Cannot write to the accounts file.");
    // A last line edited by hand without its newline would swallow the new account.
    struct stat st;
    char last = '\n';
    bool ok = true;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n')
        ok = writeAll(fd, "\n", 1);
    ok = ok && writeAll(fd, line);
    ok = close(fd) == 0 && ok;
    if (!ok)
        throw new Exception("Cannot write to the accounts file.");
}

void Accounts::changePassword(const char* id, const char* hash) {
    std::string key = stored(id);
    std::lock_guard<std::mutex> guard(lock);
    Entry entry = lookup(key);
    if (!entry.found)
        throw new Exception("Unknown user.");
    replaceLineLocked(key, key + ":" + stored(hash) + ":" + entry.eMail + "\n");
}

void Accounts::authenticate(const char* id, const char* password) {
    std::string key = stored(id);
    std::lock_guard<std::mutex> guard(lock);
    Entry entry = lookup(key);
    if (!entry.found)
        throw new Exception("Unknown user.");
    if (!matches(password, entry.hash))
        throw new Exception("Invalid password.");
    if (!isOldForm(entry.hash))
        return;
    // The old form is replaced now that the password is known; the login does not
    // depend on it.
    try {
        String fresh = hash(password);
        replaceLineLocked(key, key + ":" + fresh.cString() + ":" + entry.eMail + "\n");
        theLog.log(3, emptyString.append("Accounts: the password hash of ")
                          ->append(key.c_str())
                          ->append(" is stored in the new form"));
    } catch (Exception* e) {
        std::unique_ptr<Exception> failed(e);
        theLog.log(1, emptyString.append("Accounts: the hash of ")
                          ->append(key.c_str())
                          ->append(" stays in the old form: ")
                          ->append(e->getMessage()));
    }
}

void Accounts::remove(const char* id) {
    std::lock_guard<std::mutex> guard(lock);
    replaceLineLocked(stored(id), "");
}

void Accounts::replaceLine(const char* id, const char* line) {
    std::lock_guard<std::mutex> guard(lock);
    replaceLineLocked(stored(id), line != nullptr ? line : "");
}

void Accounts::replaceLineLocked(const std::string& id, const std::string& line) {
    std::string text;
    if (!readWholeFile(path.cString(), text))
        throw new Exception(emptyString.append("Cannot open ")->append(&path));
    std::string prefix = id + ":";
    std::string result;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(start, prefix.size(), prefix) == 0)
            result += line;
        else
            result.append(text, start, next - start);
        start = next;
    }
    if (!replaceContent(path.cString(), result))
        throw new Exception(emptyString.append("Cannot write ")->append(&path));
}

void Accounts::authenticatePAM(const char* user, const char* password) {
    theLog.logCategory("PAM4QVBserver", emptyString.append("<")->append(user)->append("> <xxxx>"));
    RootGate::authenticatePAM(user, password);
}

String Accounts::hash(const char* password) {
    if (password != nullptr && strlen(password) > maxPasswordLength)
        throw new Exception("password too long");
    unsigned char random[16];
    size_t got = 0;
    while (got < sizeof random) {
        ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw new Exception("crypt failed");
        got += static_cast<size_t>(n);
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    const char* made = crypt_gensalt_rn("$y$", 0, reinterpret_cast<const char*>(random),
                                        sizeof random, setting, sizeof setting);
    explicit_bzero(random, sizeof random);
    if (made == nullptr || strncmp(setting, yescryptPrefix, strlen(yescryptPrefix)) != 0)
        throw new Exception("crypt failed");
    std::string text = cryptText(password, setting);
    if (!isYescryptForm(text))
        throw new Exception("crypt failed");
    return String(text.c_str());
}

bool Accounts::isOldForm(const std::string& h) {
    return h.size() == 11 && allHashCharacters(h, 0, h.size());
}

bool Accounts::matches(const char* password, const std::string& h) {
    std::string computed;
    if (isOldForm(h)) {
        computed = cryptText(password, oldSalt);
        if (computed.size() != 13)
            return false;
        computed.erase(0, 2);
    } else if (isYescryptForm(h) || isSha512Form(h)) {
        computed = cryptText(password, h.c_str());
    } else {
        return false;
    }
    bool same = !computed.empty() && sameText(computed, h);
    explicit_bzero(computed.data(), computed.size());
    return same;
}

void Accounts::checkNewAccount(const char* id, const char* eMail) {
    // Names of files and directories that share the level of the user directories.
    static const char* const reserved[] = {"CDinfos",  "archive",  "bin", "config",
                                           "connects", "lineStr",  "log", "projects",
                                           "root",     "sessions", "vlog"};
    for (const char* name : reserved)
        if (strcmp(id, name) == 0)
            throw new Exception("reserved user name");
    if (strstr(id, ".log") != nullptr || strstr(id, ".vlog") != nullptr)
        throw new Exception("reserved user name");
    bool control = false;
    for (const char* p = id; *p != '\0'; p++)
        control = control || static_cast<unsigned char>(*p) < 32 || *p == 127;
    if (*id == '\0' || control || strpbrk(id, "-:/\\") != nullptr || strstr(id, "..") != nullptr)
        throw new Exception("invalid user name");
    // The address is the mail program's argument: a leading "-" would make it an option,
    // and the program splits an argument into recipients at blanks and commas, pipes
    // the message to a recipient "|command" and appends it to a file named "/path" or
    // "+folder", all with the rights of the server.
    bool badAddress =
        *eMail == '\0' || *eMail == '-' || *eMail == '+' || strpbrk(eMail, " ,|/") != nullptr;
    for (const char* p = eMail; *p != '\0'; p++)
        badAddress = badAddress || static_cast<unsigned char>(*p) < 32 || *p == 127;
    if (badAddress)
        throw new Exception("invalid e-mail address");
}

String Accounts::randomPassword() {
    return randomCapitals(8);
}

std::shared_ptr<Accounts> Accounts::current() {
    std::lock_guard<std::mutex> guard(currentLock);
    if (currentAccounts == nullptr)
        currentAccounts = std::make_shared<Accounts>();
    return currentAccounts;
}

void Accounts::rebuild() {
    auto fresh = std::make_shared<Accounts>();
    std::lock_guard<std::mutex> guard(currentLock);
    currentAccounts = fresh;
}

void Accounts::forget() {
    std::lock_guard<std::mutex> guard(currentLock);
    currentAccounts.reset();
}
