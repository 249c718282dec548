#include "spool/SessionInfo.h"

#include "config/Config.h"
#include "foundation/Descriptor.h"
#include "foundation/FileIO.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "foundation/String.h"
#include "spool/Store.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
constexpr const char* openLine = "# open";
constexpr const char* nameLine = "# name ";
constexpr const char* temporaryName = "QVBserver.info.new";
// Deeper trees cannot be made through the commands: their paths would be too long.
constexpr int maxDepth = 4096;

// "%d" of the info file: optional sign and digits; false when none is there.
bool parseLeadingInt(const char* text, int& value) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text)
        return false;
    value = static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
    return true;
}

// The number of an item name ("track007.wav" gives 7); 0 for other names.
int itemNumber(const char* name) {
    if (strncmp(name, "track", 5) != 0 || !isdigit(static_cast<unsigned char>(name[5])))
        return 0;
    long n = strtol(name + 5, nullptr, 10);
    return static_cast<int>(std::min<long>(n, INT_MAX));
}

// Every byte that could end the word or the line, and "%" itself, as "%XX".
std::string encoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == '%' || byte == 0x7f) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// False for a word `encoded` cannot have written.
bool decoded(const std::string& word, std::string& text) {
    text.clear();
    for (size_t i = 0; i < word.size(); i++) {
        auto byte = static_cast<unsigned char>(word[i]);
        if (byte <= ' ' || byte == 0x7f)
            return false;
        if (word[i] != '%') {
            text += word[i];
            continue;
        }
        int high = i + 2 < word.size() ? hexDigitValue(word[i + 1]) : -1;
        int low = high >= 0 ? hexDigitValue(word[i + 2]) : -1;
        if (low < 0)
            return false;
        text += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool isInfoFile(const std::string& name) {
    return name == SessionInfo::fileName || name == temporaryName;
}

// What a session directory holds, counted while the cut uploads are removed.
struct Held {
    long long bytes = 0;
    int files = 0;
    int highestItem = 0;
};

void collect(const std::string& path, int depth, Held& held) {
    std::vector<std::string> names;
    if (!Store::listDirectory(path.c_str(), names))
        return;
    for (const std::string& name : names) {
        if (depth == 0 && isInfoFile(name))
            continue;
        std::string child = path + "/" + name;
        struct stat st {};
        if (lstat(child.c_str(), &st) != 0)
            continue;
        if (SessionInfo::isCut(st)) {
            theLog.log(1, emptyString.append("SessionInfo::rebuild: removing the cut upload ")
                              ->append(child.c_str()));
            if (unlink(child.c_str()) == 0)
                continue;
        }
        if (depth == 0)
            held.highestItem = std::max(held.highestItem, itemNumber(name.c_str()));
        if (S_ISREG(st.st_mode)) {
            held.bytes += static_cast<long long>(st.st_size);
            // The files of a session are those in its data directories; a regular
            // file at the top is a track or image.
            if (depth > 0)
                held.files++;
        } else if (S_ISDIR(st.st_mode) && depth < maxDepth) {
            collect(child, depth + 1, held);
        }
    }
}
} // namespace

std::string SessionInfo::pathIn(const char* directory) {
    return std::string(directory) + "/" + fileName;
}

bool SessionInfo::isSessionDir(const char* directory) {
    struct stat st {};
    if (lstat(directory, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return lstat(pathIn(directory).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SessionInfo::read(const char* directory) {
    int fd = ::open(pathIn(directory).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return false;
    }
    FileHandle file(f);
    // Lines are read whole: the name line may be long, and the rest of a long line
    // must not be read as a line of its own.
    char* piece = nullptr;
    size_t capacity = 0;
    ssize_t length = 0;
    String key;
    String value;
    empty = true;
    open = false;
    while ((length = getline(&piece, &capacity, file.get())) != -1) {
        empty = false;
        std::string line(piece, static_cast<size_t>(length));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (line == openLine) {
            open = true;
            continue;
        }
        if (line.rfind(nameLine, 0) == 0) {
            std::string words = line.substr(strlen(nameLine));
            size_t blank = words.find(' ');
            named = blank != std::string::npos && decoded(words.substr(0, blank), owner) &&
                    decoded(words.substr(blank + 1), name);
            continue;
        }
        // Each line is the key line of the file's syntax up to its first NUL byte.
        if (!Config::splitLine(line.c_str(), key, value) || key.isEmpty())
            continue;
        if (key.equalsIgnoreCase("files"))
            parseLeadingInt(value.cString(), files);
        else if (key.equalsIgnoreCase("tracks"))
            parseLeadingInt(value.cString(), tracks);
        else if (key.equalsIgnoreCase("sizeInKBytes"))
            parseLeadingInt(value.cString(), sizeKB);
    }
    free(piece);
    return true;
}

bool SessionInfo::namedOtherwise(const char* ownerText, const char* nameText, bool anyName) const {
    return named && (owner != ownerText || (!anyName && name != nameText));
}

bool SessionInfo::write(const char* directory) const {
    int dir = ::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return false;
    char figures[128];
    snprintf(figures, sizeof figures, "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n", sizeKB, files,
             tracks);
    std::string text = figures;
    if (named)
        text += nameLine + encoded(owner) + " " + encoded(name) + "\n";
    if (open)
        text += std::string(openLine) + "\n";
    bool written = false;
    int fd =
        openat(dir, temporaryName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        written = writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
        written = close(fd) == 0 && written;
        written = written && renameat(dir, temporaryName, dir, fileName) == 0;
        if (!written)
            unlinkat(dir, temporaryName, 0);
        else
            fsync(dir); // the rename itself, so that it outlives a crash of the machine too
    }
    close(dir);
    return written;
}

void SessionInfo::rebuild(const char* directory) {
    // The directory's time orders the sessions for eviction; putting a session in
    // order does not make it a recently used one.
    struct stat before {};
    bool timed = lstat(directory, &before) == 0;
    Held held;
    collect(directory, 0, held);
    files = held.files;
    tracks = std::max(tracks, held.highestItem);
    sizeKB = static_cast<int>(std::min<long long>((held.bytes + 1023) / 1024, INT_MAX));
    open = false;
    empty = false;
    char text[160];
    snprintf(text, sizeof text, "SessionInfo::rebuild: files=%d, tracks=%d, size_KB=%d in ", files,
             tracks, sizeKB);
    theLog.log(1, emptyString.append(text)->append(directory));
    if (!write(directory))
        theLog.log(1, emptyString.append("SessionInfo::rebuild: cannot write the info file in ")
                          ->append(directory));
    if (timed) {
        struct timespec times[2] = {before.st_atim, before.st_mtim};
        utimensat(AT_FDCWD, directory, times, AT_SYMLINK_NOFOLLOW);
    }
}

int SessionInfo::highestItem(const char* directory) {
    std::vector<std::string> names;
    Store::listDirectory(directory, names);
    int highest = 0;
    for (const std::string& name : names)
        highest = std::max(highest, itemNumber(name.c_str()));
    return highest;
}
