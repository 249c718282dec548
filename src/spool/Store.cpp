#include "spool/Store.h"

#include "config/Config.h"
#include "foundation/Descriptor.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Log.h"
#include "spool/Session.h"
#include "spool/SessionInfo.h"
#include "writers/QueueWaiter.h"
#include "writers/WriterStatus.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

std::atomic<Store*> theStore{nullptr};

namespace {
void logFormatted(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logFormatted(int level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    theLog.log(level, text);
}

bool isDotOrDotDot(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

int configuredWriters() {
    int n = theConfig.writerCount;
    if (n < 0)
        return 0;
    return n < maxWriters ? n : maxWriters;
}

// Anonymous sessions: the owner of a connection without an account begins with ":".
bool isAnonymous(const char* id) {
    return id[0] == ':';
}
} // namespace

bool Store::listDirectory(const char* path, std::vector<std::string>& names) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    DirHandle dir(d);
    while (dirent* entry = readdir(dir.get()))
        if (!isDotOrDotDot(entry->d_name))
            names.emplace_back(entry->d_name);
    return true;
}

Store::Store() {
    spoolDir = theConfig.getDirectory("spoolDir");
    maxOpenSessions = theConfig.getActiveInt("maxOpenSessions");
    sessionTable = std::make_unique<Session*[]>(maxOpenSessions > 0 ? maxOpenSessions : 1);

    struct statfs fs {};
    // Without the file system's figures the quotas cannot be kept.
    if (statfs(spoolDir.cString(), &fs) != 0)
        throw new Exception("spoolDir does not exist");
    blockSize = fs.f_bsize > 0 && fs.f_bsize <= INT_MAX ? static_cast<int>(fs.f_bsize) : 1024;
    reservedBlocks =
        static_cast<long long>(theConfig.getActiveInt("reservedMBytes")) * 1048576LL / blockSize;
    long long maxKB = static_cast<long long>(theConfig.getActiveInt("maxMBytesInSpoolDir")) * 1024;
    int perSessionMB = theConfig.getActiveInt("maxMBytesPerSession");

    for (int i = 0; i < configuredWriters() && !theConfig.imageOnTheFly; i++) {
        String image = imageFileOf(i);
        int fd = open(image.cString(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            throw new Exception("can't create imageFile");
        close(fd);
        struct stat imageStat {};
        struct stat spoolStat {};
        if (stat(image.cString(), &imageStat) != 0)
            throw new Exception("can't stat imageFile");
        if (stat(spoolDir.cString(), &spoolStat) != 0)
            throw new Exception("can't stat spoolDir");
        logFormatted(3, "imageFileDevice = %d, spoolDirDevice = %d",
                     static_cast<int>(imageStat.st_dev), static_cast<int>(spoolStat.st_dev));
        if (imageStat.st_dev == spoolStat.st_dev) {
            imageFileOnSpoolDevice[i] = true;
            maxKB -= static_cast<long long>(perSessionMB) * 1024;
        }
    }
    maxSizeInKBytes = static_cast<int>(std::clamp<long long>(maxKB, INT_MIN, INT_MAX));

    // The names are read first: the scan removes and rewrites entries.
    std::vector<std::string> names;
    {
        DIR* d = opendir(spoolDir.cString());
        if (d == nullptr)
            throw new Exception("spoolDir does not exist");
        DirHandle dir(d);
        while (dirent* entry = readdir(dir.get()))
            if (!isDotOrDotDot(entry->d_name))
                names.emplace_back(entry->d_name);
    }
    // No session is open while a store is built (the server-wide initialisation runs
    // only then), so whatever the spool holds was left by connections that are gone.
    long long total = 0;
    int count = 0;
    for (const std::string& name : names) {
        String path = pathOf(name.c_str());
        if (isAnonymous(name.c_str())) {
            // An anonymous session is named after its connection's number, which a
            // later run hands out again; nobody else can name it, and its connection
            // would have removed it at its end.
            theLog.log(
                2,
                emptyString.append("Store::Store: removing the anonymous session ")->append(&path));
            removePath(path);
            continue;
        }
        if (!SessionInfo::isSessionDir(path.cString()))
            continue;
        count++;
        SessionInfo info;
        if (!info.read(path.cString())) {
            // One unreadable info file must not take the whole spool out of service.
            theLog.log(
                1, emptyString.append(&path)->append(": internal error: can't read sessionInfo"));
            continue;
        }
        if (info.isStale())
            info.rebuild(path.cString());
        total += info.sizeKB;
    }
    sessionsTotal = count;
    sizeInKBytes = static_cast<int>(std::min<long long>(total, INT_MAX));
    logFormatted(3, "sessionsTotal=%d, sizeInKBytes = %d, reservedBlocks = %d",
                 sessionsTotal.load(), sizeInKBytes.load(), static_cast<int>(reservedBlocks));
}

Store::~Store() = default;

String* Store::sessionID(const char* owner, const char* name) {
    std::string o = owner != nullptr ? owner : "";
    std::string n = name != nullptr ? name : "";
    for (std::string* part : {&o, &n})
        for (char& c : *part)
            if (c == '/' || c == '-')
                c = '_';
    if (o.size() > maxIdLength - 1)
        o.resize(maxIdLength - 1);
    std::string id = o + "-" + n;
    if (id.size() > maxIdLength)
        id.resize(maxIdLength);
    return new String(id.c_str());
}

bool Store::isListedName(const char* owner, const char* name) {
    std::unique_ptr<String> id(sessionID(owner, name));
    std::unique_ptr<String> prefix(sessionID(owner, ""));
    return std::string(id->cString()) ==
           std::string(prefix->cString()) + (name != nullptr ? name : "");
}

String Store::pathOf(const char* id) const {
    std::string path = std::string(spoolDir.cString()) + "/" + id;
    return stripTrailingSlashes(path.c_str());
}

String Store::imageFileOf(int writer) const {
    return theConfig.writers[writer].imageFile;
}

bool Store::isOpen(const char* id) const {
    for (int i = 0; i < maxOpenSessions; i++)
        if (sessionTable[i] != nullptr && sessionTable[i]->getID().equals(id))
            return true;
    return false;
}

Session* Store::createSession(QueueWaiter* connection, const char* owner, const char* name,
                              bool isNew) {
    std::unique_ptr<String> id(sessionID(owner, name));
    int ticket = connection->queueTicket();
    waitQueue.enqueue(ticket);
    try {
        // The slot is waited for without the store lock, so uploads go on meanwhile.
        if (connection->waitForService(&waitQueue, maxOpenSessions - 1, ticket) != 0)
            throw new Exception("Waiting for session cancelled.");
        std::lock_guard<std::mutex> guard(lock);
        return createSession3(connection, *id, owner != nullptr ? owner : "",
                              name != nullptr ? name : "", isNew);
    } catch (Exception*) {
        waitQueue.remove(ticket);
        throw;
    }
}

Session* Store::createSession3(QueueWaiter* connection, const String& id, const char* owner,
                               const char* name, bool isNew) {
    if (isOpen(id.cString()))
        throw new Exception("The session ID is already active.");
    String path = pathOf(id.cString());
    // A link where the directory should be is not followed: it is not a session
    // directory, and as something else under the path it is refused below.
    bool existing = SessionInfo::isSessionDir(path.cString());
    // The name the session keeps: opened under its listed name, it stays its own.
    std::string keptName = name;
    if (existing) {
        SessionInfo info;
        // Replacing takes the exact name; opening also the listed one.
        bool listed = !isNew && isListedName(owner, name);
        if (info.read(path.cString())) {
            if (info.namedOtherwise(owner, name, listed))
                throw new Exception("%s", nameCollision);
            if (info.named && !isNew)
                keptName = info.name;
        }
    }
    if (existing && isNew) {
        removeSessionLocked(id);
        existing = false;
    } else if (existing) {
        // Reopening makes the session the most recently used one for eviction.
        if (time(nullptr) > 0)
            utimensat(AT_FDCWD, path.cString(), nullptr, AT_SYMLINK_NOFOLLOW);
    } else {
        struct stat st {};
        if (lstat(path.cString(), &st) == 0)
            throw new Exception("Cannot get session directory.");
    }
    int slot = -1;
    for (int i = 0; i < maxOpenSessions && slot < 0; i++)
        if (sessionTable[i] == nullptr)
            slot = i;
    if (slot < 0)
        throw new Exception("internal error in Store::createSession3");
    auto* session =
        new Session(connection, this, id.cString(), path.cString(), owner, keptName.c_str());
    if (!existing)
        sessionsTotal++;
    sessionTable[slot] = session;
    openSessions++;
    return session;
}

void Store::removeSession(const char* id) {
    std::lock_guard<std::mutex> guard(lock);
    if (isOpen(id))
        throw new Exception("Cannot remove an active session.");
    removeSessionLocked(String(id));
}

void Store::removeSessionLocked(const String& id) {
    String path = pathOf(id.cString());
    if (SessionInfo::isSessionDir(path.cString())) {
        int recorded = 0;
        try {
            recorded = Session::readSessionSize(path.cString());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog.log(3, emptyString.append(&path)->append(": ")->append(e->getMessage()));
        }
        sessionsTotal--;
        int size = sizeInKBytes.load() - recorded;
        sizeInKBytes = size > 0 ? size : 0;
    }
    removePath(path);
}

void Store::removePath(const String& path) {
    theLog.log(3, emptyString.append("remove(")->append(&path)->append(")"));
    removeTree(path.cString(), true);
    theLog.log(3, emptyString.append("remove(")->append(&path)->append(")"));
}

void Store::removeTree(const char* path, bool waitForWriters) {
    if (waitForWriters)
        waitWhileWriting();
    struct stat st {};
    if (lstat(path, &st) != 0)
        return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path);
        return;
    }
    // The names are read first and the directory closed, so that deep trees do not
    // hold a descriptor per level.
    std::vector<std::string> names;
    if (listDirectory(path, names)) {
        for (const std::string& name : names)
            removeTree((std::string(path) + "/" + name).c_str(), waitForWriters);
    }
    rmdir(path);
}

void Store::waitWhileWriting() {
    for (;;) {
        bool starving = false;
        for (int i = 0; i < configuredWriters() && !starving; i++)
            starving = writerStatus[i].state.load() == writerWriting &&
                       writerStatus[i].fifoPercent.load() <= 99;
        if (!starving)
            return;
        // Looked at ten times a second: a fifo that has filled again lets the
        // upload or removal go on at once, not up to a second later.
        usleep(100000);
    }
}

long long Store::blocksFor(long long bytes) const {
    if (bytes <= 0)
        return 0;
    return (bytes - 1) / blockSize + 1;
}

long long Store::imageReserveBlocks() const {
    if (theConfig.imageOnTheFly)
        return 0;
    long long perSession =
        static_cast<long long>(theConfig.getActiveInt("maxMBytesPerSession")) * 1048576LL;
    long long blocks = 0;
    for (int i = 0; i < configuredWriters(); i++) {
        if (!imageFileOnSpoolDevice[i])
            continue;
        blocks += blocksFor(perSession);
        struct stat st {};
        if (stat(imageFileOf(i).cString(), &st) == 0)
            blocks -= blocksFor(st.st_size);
    }
    return blocks;
}

void Store::queryFreeBlocks() {
    struct statfs fs {};
    // When the figures cannot be read only the quota is kept; evicting on a
    // failed query would empty the spool.
    freeBlocksKnown = statfs(spoolDir.cString(), &fs) == 0;
    freeBlocks = freeBlocksKnown ? static_cast<long long>(fs.f_bavail) : LLONG_MAX;
    reservedNow = reservedBlocks + imageReserveBlocks();
    blocksSinceQuery = 0;
}

bool Store::freeSpace(int length) {
    bool evicted = false;
    long long pending = blocksFor(length);
    for (;;) {
        // The figures of the last query, less what was written since, serve until
        // that much has been written or the estimate comes near the reserve; so a
        // stream of small writes does not ask the file system every time.
        long long refresh = blocksFor(refreshBytes);
        bool fresh = false;
        if (blocksSinceQuery >= refresh ||
            (freeBlocksKnown && freeBlocks - blocksSinceQuery - pending <= reservedNow + refresh)) {
            queryFreeBlocks();
            fresh = true;
        }
        long long available = freeBlocksKnown ? freeBlocks - blocksSinceQuery : LLONG_MAX;
        int size = sizeInKBytes.load();
        int max = maxSizeInKBytes.load();
        if (available > reservedNow && size <= max) {
            blocksSinceQuery += pending;
            return evicted;
        }
        if (!fresh && size <= max) {
            // Nothing is evicted on an estimate.
            forceQuery();
            continue;
        }
        logFormatted(4, "freeSpace: free = %d, reserved = %d",
                     static_cast<int>(std::clamp<long long>(available, INT_MIN, INT_MAX)),
                     static_cast<int>(std::clamp<long long>(reservedNow, INT_MIN, INT_MAX)));
        if (size > max)
            logFormatted(4, "sizeInKBytes = %d, maxSizeInKBytes = %d", size, max);
        evictOldestSession();
        forceQuery();
        evicted = true;
    }
}

void Store::evictOldestSession() {
    DIR* d = opendir(spoolDir.cString());
    if (d == nullptr)
        throw new Exception("can't open spoolDir");
    std::string oldest;
    time_t oldestTime = 0;
    {
        DirHandle dir(d);
        while (dirent* entry = readdir(dir.get())) {
            if (isDotOrDotDot(entry->d_name) || isOpen(entry->d_name))
                continue;
            String path = pathOf(entry->d_name);
            struct stat st {};
            if (!SessionInfo::isSessionDir(path.cString()) || lstat(path.cString(), &st) != 0)
                continue;
            // Strictly older only: of equal times the first in directory order goes.
            if (oldest.empty() || st.st_mtime < oldestTime) {
                oldest = entry->d_name;
                oldestTime = st.st_mtime;
            }
        }
    }
    if (oldest.empty())
        throw new Exception("out of disk space");
    removeSessionLocked(String(oldest.c_str()));
}

long long Store::evictableKBytes() {
    DIR* d = opendir(spoolDir.cString());
    if (d == nullptr)
        return 0;
    long long total = 0;
    DirHandle dir(d);
    while (dirent* entry = readdir(dir.get())) {
        if (isDotOrDotDot(entry->d_name) || isOpen(entry->d_name))
            continue;
        String path = pathOf(entry->d_name);
        if (!SessionInfo::isSessionDir(path.cString()))
            continue;
        try {
            total += Session::readSessionSize(path.cString());
        } catch (Exception* e) {
            delete e;
        }
    }
    return total;
}

void Store::checkRoomFor(long long length) {
    if (length <= 0)
        return;
    std::lock_guard<std::mutex> guard(lock);
    long long needKB = (length - 1) / 1024 + 1;
    long long size = sizeInKBytes.load();
    long long max = maxSizeInKBytes.load();
    // The estimate of the last query first, as the writes do; a fresh query only when
    // that says no.
    long long available = freeBlocksKnown ? freeBlocks - blocksSinceQuery : LLONG_MAX;
    if (size + needKB <= max && available - blocksFor(length) > reservedNow)
        return;
    queryFreeBlocks();
    available = freeBlocksKnown ? freeBlocks : LLONG_MAX;
    if (size + needKB <= max && available - blocksFor(length) > reservedNow)
        return;
    // What eviction could give back at best: every closed session.
    long long evictable = evictableKBytes();
    bool quotaFits = size + needKB - evictable <= max;
    bool diskFits = !freeBlocksKnown ||
                    available + blocksFor(evictable * 1024) - blocksFor(length) > reservedNow;
    if (quotaFits && diskFits)
        return;
    logFormatted(3, "Store::checkRoomFor: %lld KB do not fit, %lld KB could be evicted", needKB,
                 evictable);
    throw new Exception("out of disk space");
}

void Store::beginWrite(int length) {
    waitWhileWriting();
    if (length > 0)
        sizeInKBytes += (length - 1) / 1024 + 1;
    freeSpace(length);
}

void Store::writeFailed(int error, int left) {
    if (error == EINTR)
        return;
    if (error == ENOSPC) {
        // The file system may run full before its figures say so (metadata, other
        // writers); then the oldest session has to go all the same.
        forceQuery();
        if (!freeSpace(left))
            evictOldestSession();
        return;
    }
    if (error == EBADF)
        throw new Exception("bad file descriptor");
    if (error == EFBIG)
        throw new Exception("file to big");
    if (error == EIO)
        throw new Exception("hardware error");
    throw new Exception("unknown error");
}

void Store::writeLocked(int fd, const char* data, int length) {
    const char* p = data;
    int left = length;
    while (left > 0) {
        ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= static_cast<int>(n);
            continue;
        }
        writeFailed(n < 0 ? errno : 0, left);
    }
}

void Store::write(int fd, const char* data, int length) {
    std::lock_guard<std::mutex> guard(lock);
    beginWrite(length);
    writeLocked(fd, data, length);
}

void Store::charge(int64_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    int kbytes = static_cast<int>(std::min<int64_t>((bytes + 1023) / 1024, INT_MAX));
    // As for an upload: what could not fit even with every closed session gone evicts none.
    long long size = sizeInKBytes.load();
    long long max = maxSizeInKBytes.load();
    if (size + kbytes > max && size + kbytes - evictableKBytes() > max)
        throw new Exception("out of disk space");
    sizeInKBytes += kbytes;
    try {
        while (sizeInKBytes.load() > maxSizeInKBytes.load())
            evictOldestSession();
    } catch (Exception*) {
        sizeInKBytes -= kbytes;
        throw;
    }
}

void Store::giveBack(int64_t bytes) {
    std::lock_guard<std::mutex> guard(lock);
    int kbytes = static_cast<int>(std::min<int64_t>((bytes + 1023) / 1024, INT_MAX));
    int size = sizeInKBytes.load() - kbytes;
    sizeInKBytes = size > 0 ? size : 0;
}

void Store::writeFromPipe(int fd, int pipeFd, int length) {
    std::lock_guard<std::mutex> guard(lock);
    beginWrite(length);
    int left = length;
    while (left > 0) {
        ssize_t n = splice(pipeFd, nullptr, fd, nullptr, static_cast<size_t>(left), 0);
        if (n > 0) {
            left -= static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINVAL) {
            // A file that splice cannot write to: the rest goes the ordinary way.
            std::vector<char> rest(static_cast<size_t>(left));
            size_t got = 0;
            while (got < rest.size()) {
                ssize_t r = readRetrying(pipeFd, rest.data() + got, rest.size() - got);
                if (r <= 0)
                    throw new Exception("unknown error");
                got += static_cast<size_t>(r);
            }
            writeLocked(fd, rest.data(), left);
            return;
        }
        writeFailed(n < 0 ? errno : 0, left);
    }
}

void Store::unregister(Session* session) {
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < maxOpenSessions; i++) {
        if (sessionTable[i] == session) {
            sessionTable[i] = nullptr;
            openSessions--;
            if (session->getOwner() != nullptr)
                waitQueue.remove(session->getOwner()->queueTicket());
            return;
        }
    }
    theLog.log(3, "internal error in Store::unregister");
}

int Store::listSessions(const char* owner, char** names, int maxCount) {
    DIR* d = opendir(spoolDir.cString());
    if (d == nullptr)
        throw new Exception("can't open spoolDir");
    DirHandle dir(d);
    std::unique_ptr<String> prefix(sessionID(owner, ""));
    size_t prefixLength = static_cast<size_t>(prefix->length());
    int count = 0;
    while (count < maxCount) {
        dirent* entry = readdir(dir.get());
        if (entry == nullptr)
            break;
        if (isDotOrDotDot(entry->d_name) ||
            strncmp(entry->d_name, prefix->cString(), prefixLength) != 0)
            continue;
        const char* rest = entry->d_name + prefixLength;
        size_t n = strlen(rest);
        names[count] = new char[n + 1];
        memcpy(names[count], rest, n + 1);
        count++;
    }
    return count;
}

void Store::getSessionInfo(const char* owner, const char* name, int& files, int& tracks,
                           int& sizeKB) {
    files = tracks = sizeKB = 0;
    std::unique_ptr<String> id(sessionID(owner, name));
    String path = pathOf(id->cString());
    theLog.log(3, emptyString.append("dir = ")->append(&path));
    struct stat st {};
    // A link is no session: nothing is read through it.
    if (lstat(path.cString(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    SessionInfo info;
    if (info.read(path.cString()) &&
        info.namedOtherwise(owner, name != nullptr ? name : "", isListedName(owner, name)))
        return;
    Session::readSessionInfo(path.cString(), files, tracks, sizeKB);
}
