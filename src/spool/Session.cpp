#include "spool/Session.h"

#include "config/Config.h"
#include "foundation/Descriptor.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "spool/AudioToWAV.h"
#include "spool/SessionInfo.h"
#include "spool/Store.h"
#include "spool/WAVInfo.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// Uploads are read and written in pieces of this size: each piece is one pass through
// the store's lock and checks, so small pieces cost more than the copy itself.
constexpr int copyPiece = 131072;
constexpr int zeroPiece = 65536;
// A connection that splices moves its upload through a pipe of this size; each pipe
// load is one pass through the store.
constexpr int splicePiece = 1048576;

// A pipe for one spliced upload, as large as the system allows up to splicePiece;
// false when there is none or it is too small to be worth it (the user's pipe pages
// may be used up by many uploads at once).
bool openSplicePipe(int fds[2], int& room) {
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    fcntl(fds[1], F_SETPIPE_SZ, splicePiece);
    room = fcntl(fds[1], F_GETPIPE_SZ);
    if (room >= copyPiece)
        return true;
    close(fds[0]);
    close(fds[1]);
    return false;
}

// Creates the missing directories of `path` (mode 0700), only from position
// `from` on, so that nothing above the session directory is touched.
void makeDirectories(const std::string& path, size_t from) {
    for (size_t slash = path.find('/', from + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
    mkdir(path.c_str(), 0700);
}

std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Calls `visit(start, length)` for every non-empty "/"-separated component of `name`.
template <typename Visit> void forEachComponent(const char* name, Visit visit) {
    for (const char* p = name; *p != '\0';) {
        while (*p == '/')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != '/')
            p++;
        if (p > start)
            visit(start, static_cast<size_t>(p - start));
    }
}

bool isDot(const char* start, size_t length) {
    return length == 1 && *start == '.';
}

// A name of nothing but "." and empty components names the data directory itself.
bool namesItself(const char* name) {
    bool itself = true;
    forEachComponent(
        name, [&](const char* start, size_t length) { itself = itself && isDot(start, length); });
    return itself;
}

// A name whose last component is "." (or that has none) names a directory, never a
// file to create or replace.
bool namesDirectory(const char* name) {
    bool directory = true;
    forEachComponent(name,
                     [&](const char* start, size_t length) { directory = isDot(start, length); });
    return directory;
}

bool endsWith(const std::string& text, const char* tail) {
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}
} // namespace

Session::Session(QueueWaiter* connection, Store* spool, const char* sessionId, const char* path,
                 const char* ownerName, const char* nameText)
    : owner(connection), store(spool), id(sessionId), directory(stripTrailingSlashes(path)),
      ownerText(ownerName != nullptr ? ownerName : ""),
      sessionName(nameText != nullptr ? nameText : "") {
    struct stat st {};
    if (lstat(directory.cString(), &st) != 0) {
        // The spool directory above it exists; nothing outside it is created.
        mkdir(directory.cString(), 0700);
        // On a file system without a free block even the few bytes of figures do
        // not fit, while an empty file does; the first upload then makes room. An
        // empty info file is rebuilt from the directory like one marked open.
        if (!writeInfo(true)) {
            int fd = open(SessionInfo::pathIn(directory.cString()).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0)
                throw new Exception("internal error: Cannot create infofile.");
            close(fd);
        }
    } else {
        int sizeKB = 0;
        readSessionInfo(directory.cString(), files, tracks, sizeKB);
        size = static_cast<int64_t>(sizeKB) * 1024;
        // Whatever the counter says, a new item never lands on an entry that is there.
        tracks = std::max(tracks, SessionInfo::highestItem(directory.cString()));
        if (!writeInfo(true))
            theLog.log(1,
                       emptyString.append("Session::Session: cannot mark the info file open in ")
                           ->append(&directory));
    }
}

Session::~Session() {
    try {
        if (converter)
            closeAudioTrack();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog.log(1, emptyString.append("Session::~Session: ")->append(e->getMessage()));
    }
    closeUploadFile(-1);
    finishItem();
    writeInfoFile();
    if (store != nullptr) {
        store->unregister(this);
        if (theConfig.removeSessions) {
            try {
                store->removeSession(id.cString());
            } catch (Exception* e) {
                std::unique_ptr<Exception> guard(e);
                theLog.log(1, emptyString.append("Session::~Session: ")->append(e->getMessage()));
            }
        }
    }
}

bool Session::isSessionDir(const char* path) {
    return SessionInfo::isSessionDir(path);
}

int Session::readSessionSize(const char* path) {
    SessionInfo info;
    if (!info.read(path))
        throw new Exception("internal error: can't read sessionInfo");
    return info.sizeKB;
}

void Session::readSessionInfo(const char* path, int& files, int& tracks, int& sizeKB) {
    SessionInfo info;
    info.files = files;
    info.tracks = tracks;
    info.sizeKB = sizeKB;
    if (!info.read(path))
        throw new Exception("internal error: Cannot read sessionInfo.");
    files = info.files;
    tracks = info.tracks;
    sizeKB = info.sizeKB;
    char text[128];
    snprintf(text, sizeof text, "read previous session: files=%d, tracks=%d, size_KB=%d", files,
             tracks, sizeKB);
    theLog.log(3, text);
}

bool Session::writeInfo(bool open) {
    SessionInfo info;
    long long kb = (size + 1023) / 1024;
    info.sizeKB = static_cast<int>(kb > INT_MAX ? INT_MAX : kb);
    info.files = files;
    info.tracks = tracks;
    info.open = open;
    info.named = true;
    info.owner = ownerText;
    info.name = sessionName;
    return info.write(directory.cString());
}

void Session::writeInfoFile() {
    mkdir(directory.cString(), 0700); // in case it went away meanwhile
    writeInfo(false);
}

String Session::itemPath(const char* name) const {
    return stripTrailingSlashes((std::string(currentItem.cString()) + "/" + name).c_str());
}

void Session::ensureDataDirectory() {
    struct stat st {};
    // lstat: an item linked in by linkTrack may point at a server-side directory,
    // which must never receive uploads.
    if (!currentItem.isEmpty() && lstat(currentItem.cString(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    newTrack("dir", false);
    // Made at once, so that a failing first upload leaves no gap in the item numbers.
    mkdir(currentItem.cString(), 0700);
    // Only a directory made here is written into: an entry that was there already
    // (a link above all) is refused, and the next upload takes the next number.
    if (lstat(currentItem.cString(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw new Exception(S_ISLNK(st.st_mode) ? "file name contains link" : "cannot open file");
}

void Session::checkNoLink(const char* name) {
    // Every directory on the way must be a real one; the last component itself
    // may be a link, which the operations replace or remove, never follow.
    std::string path = currentItem.cString();
    const char* p = name;
    for (;;) {
        while (*p == '/')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != '/')
            p++;
        if (*p == '\0')
            return;
        path.append("/").append(start, static_cast<size_t>(p - start));
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISLNK(st.st_mode))
            throw new Exception("file name contains link");
    }
}

void Session::closeUploadFile(int mode) {
    if (uploadFd < 0)
        return;
    // Through the descriptor, so that no path is resolved again. Only the permission
    // bits: a set-user-id file has no business in the spool, and the sticky bit
    // marks an upload that is not complete.
    fchmod(uploadFd, mode >= 0 ? static_cast<mode_t>(mode) & 0777 : SessionInfo::finishedMode);
    close(uploadFd);
    uploadFd = -1;
}

void Session::markWriting(int fd) {
    // The upload file is marked from its start. Any other file written is the
    // current item, and until the next item starts nobody knows whether more of it
    // comes.
    if (fd != uploadFd && !itemInProgress && fchmod(fd, SessionInfo::uploadMode) == 0)
        itemInProgress = true;
}

void Session::finishItem() {
    if (!itemInProgress)
        return;
    itemInProgress = false;
    Descriptor fd(open(currentItem.cString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0)
        fchmod(fd.get(), SessionInfo::finishedMode);
}

void Session::putFileStart(const char* name) {
    closeUploadFile(-1);
    ensureDataDirectory();
    checkNoLink(name);
    String path = itemPath(name);
    if (namesDirectory(name)) {
        theLog.log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    std::string upload = path.cString();
    makeDirectories(parentOf(upload), strlen(currentItem.cString()));
    Store::removeTree(upload.c_str(), false);
    // O_EXCL and O_NOFOLLOW: whatever appears at the path now is not written through.
    int fd = open(upload.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        theLog.log(3, "Session::putFileStart: fopen");
        throw new Exception("cannot open file");
    }
    fchmod(fd, SessionInfo::uploadMode);
    uploadFd = fd;
    uploadPath = path;
    files++;
}

void Session::putFileContinue(const char* data, int length) {
    if (uploadFd < 0) {
        theLog.log(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    copy(data, uploadFd, length);
}

void Session::checkRoom(long long length) {
    if (store != nullptr)
        store->checkRoomFor(length);
}

void Session::checkRoomOrSkip(InputStream* in, int length) {
    try {
        checkRoom(length);
    } catch (Exception*) {
        // The refused bytes are read past, so that the next command line is read.
        if (length > 0)
            in->skip(length);
        throw;
    }
}

void Session::putFileContinue(InputStream* in, int length) {
    if (uploadFd < 0) {
        if (length > 0)
            in->skip(length);
        theLog.log(3, "Session::putFileContinue: no open file");
        throw new Exception("no open file");
    }
    checkRoomOrSkip(in, length);
    copy2(in, uploadFd, length);
}

void Session::putFileEnd(int mode, int mtime) {
    if (uploadFd < 0)
        return;
    if (mode >= 0) {
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        futimens(uploadFd, times);
    }
    closeUploadFile(mode);
}

void Session::putFile(const char* name, InputStream* in, int length, int mode, int mtime) {
    try {
        checkRoom(length);
        putFileStart(name);
    } catch (Exception*) {
        if (length > 0)
            in->skip(length);
        throw;
    }
    try {
        putFileContinue(in, length);
    } catch (Exception*) {
        putFileEnd(mode, mtime);
        throw;
    }
    putFileEnd(mode, mtime);
}

void Session::putDummy(const char* name, const char* text, long long length, int mode, int mtime) {
    // Refused before a byte is written: a placeholder of gigabytes over the limit would
    // otherwise fill the spool up to it first.
    if (static_cast<long long>(theConfig.getActiveInt("maxMBytesPerSession")) * 1024 <
        (static_cast<long long>(size) + length + 1023) / 1024)
        throw new Exception("session to big");
    putFileStart(name);
    try {
        long long written = static_cast<long long>(strlen(text));
        copy(text, uploadFd, static_cast<int>(written));
        if (written < length) {
            std::vector<char> zeros(
                static_cast<size_t>(std::min<long long>(zeroPiece, length - written)), 0);
            while (written < length) {
                int n = static_cast<int>(std::min<long long>(zeroPiece, length - written));
                copy(zeros.data(), uploadFd, n);
                written += n;
            }
        }
    } catch (Exception*) {
        putFileEnd(mode, mtime);
        throw;
    }
    putFileEnd(mode, mtime);
}

void Session::makeDirectory(const char* name, int mtime) {
    ensureDataDirectory();
    checkNoLink(name);
    String path = itemPath(name);
    makeDirectories(path.cString(), strlen(currentItem.cString()));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, path.cString(), times, AT_SYMLINK_NOFOLLOW);
}

void Session::linkFile(const char* target, const char* name) {
    ensureDataDirectory();
    checkNoLink(name);
    if (namesDirectory(name))
        throw new Exception("cannot link file");
    String path = itemPath(name);
    std::string link = path.cString();
    makeDirectories(parentOf(link), strlen(currentItem.cString()));
    Store::removeTree(link.c_str(), false);
    if (symlink(target, link.c_str()) != 0) {
        theLog.log(3, emptyString.append("Session::linkFile: symlink ")->append(strerror(errno)));
        throw new Exception("cannot link file");
    }
    links++;
}

void Session::removeFile(const char* name) {
    ensureDataDirectory();
    checkNoLink(name);
    String path = itemPath(name);
    std::string target = path.cString();
    makeDirectories(parentOf(target), strlen(currentItem.cString()));
    if (!namesItself(name)) {
        Store::removeTree(target.c_str(), false);
        return;
    }
    // Emptied, not removed: the item must stay for the numbering.
    std::vector<std::string> names;
    Store::listDirectory(target.c_str(), names);
    for (const std::string& entry : names)
        Store::removeTree((target + "/" + entry).c_str(), false);
}

int Session::newTrack(const char* kind, bool noConvert) {
    if (converter)
        closeAudioTrack();
    finishItem();
    const char* extension = "";
    if (strcasecmp(kind, "image") == 0 || strcasecmp(kind, "iso") == 0)
        extension = ".iso";
    else if (strcasecmp(kind, "wav") == 0 || strcasecmp(kind, "mp3") == 0 ||
             strcasecmp(kind, "ogg") == 0)
        extension = ".wav";
    if (strcasecmp(kind, "inf") == 0 && !currentItem.isEmpty()) {
        std::string item = currentItem.cString();
        std::string last = item.substr(item.rfind('/') + 1);
        if (last.size() >= 4) {
            last.replace(last.size() - 4, 4, ".inf");
            currentItem.assign((std::string(directory.cString()) + "/" + last).c_str());
            return currentItemNumber;
        }
    }
    if (!noConvert)
        converter.reset(AudioToWAV::forKind(kind));
    tracks++;
    char name[64];
    snprintf(name, sizeof name, "track%03d%s", tracks, extension);
    currentItem.assign((std::string(directory.cString()) + "/" + name).c_str());
    currentItemNumber = tracks;
    return currentItemNumber;
}

void Session::discardLastTrack() {
    if (converter || currentItem.isEmpty() || tracks == 0 || currentItemNumber != tracks)
        return;
    struct stat st {};
    int64_t bytes = lstat(currentItem.cString(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    if (unlink(currentItem.cString()) != 0 && errno != ENOENT)
        return;
    itemInProgress = false;
    tracks--;
    size = size > bytes ? size - bytes : 0;
    store->giveBack(bytes);
    currentItem.assign("");
    currentItemNumber = 0;
}

void Session::putTrack(InputStream* in, int length) {
    checkRoomOrSkip(in, length);
    // O_NOFOLLOW: an item made by linkTrack is a link to a server-side file.
    // Appended at the end without O_APPEND, so that an image upload can be spliced
    // into the file; only this connection writes to its items.
    Descriptor fd(open(currentItem.isEmpty() ? "" : currentItem.cString(),
                       O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 || lseek(fd.get(), 0, SEEK_END) < 0) {
        if (length > 0)
            in->skip(length);
        throw new Exception("cannot store track");
    }
    if (!converter) {
        copy2(in, fd.get(), length);
        return;
    }
    converter->setInput(in);
    converter->addInput(length);
    try {
        for (;;) {
            const char* chunk = nullptr;
            int n = converter->readOutput(&chunk);
            if (n <= 0)
                break;
            copy(chunk, fd.get(), n);
        }
    } catch (Exception*) {
        // The decoder keeps running for the next piece, so its output is drained;
        // that also takes the rest of this piece from the stream.
        try {
            const char* chunk = nullptr;
            while (converter->readOutput(&chunk) > 0) {
            }
        } catch (Exception* again) {
            delete again;
        }
        throw;
    }
}

void Session::linkTrack(const char* path, const char* kind) {
    bool isWav = strcasecmp(kind, "wav") == 0;
    bool usable = false;
    if (isWav) {
        try {
            WAVInfo info(path);
            usable = info.getChannels() == 2 && info.getBitsPerSample() == 16 &&
                     info.getSamplesPerSecond() == 44100;
        } catch (Exception* e) {
            delete e;
        }
    }
    bool encoded = strcasecmp(kind, "mp3") == 0 || strcasecmp(kind, "ogg") == 0;
    if (!encoded && (!isWav || usable)) {
        newTrack(kind, true);
        if (symlink(path, currentItem.cString()) != 0)
            theLog.log(3,
                       emptyString.append("Session::linkTrack: symlink ")->append(strerror(errno)));
        return;
    }
    Descriptor fd(open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throw new Exception(
            emptyString.append("Cannot open track ")->append(path)->append(" on the server"));
    InputStream stream(fd.get(), 16384);
    newTrack(kind, false);
    struct stat st {};
    long long length = fstat(fd.get(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    putTrack(&stream, static_cast<int>(std::min<long long>(length, INT_MAX)));
}

void Session::closeAudioTrack() {
    theLog.logCategory("audioToWAV", "%s", "Session::closeAudioTrack()");
    if (!converter) {
        theLog.log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
        return;
    }
    std::unique_ptr<AudioToWAV> running(converter.release());
    running->finishInput();
    std::unique_ptr<Exception> failure;
    Descriptor fd(open(currentItem.cString(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
        lseek(fd.get(), 0, SEEK_END);
        for (;;) {
            const char* chunk = nullptr;
            int n = 0;
            try {
                n = running->readOutput(&chunk);
            } catch (Exception* e) {
                std::unique_ptr<Exception> guard(e);
                if (!failure)
                    failure = std::move(guard);
                break;
            }
            if (n <= 0)
                break;
            // After a failed write the rest is drained and dropped so that the decoder can end.
            if (failure)
                continue;
            try {
                copy(chunk, fd.get(), n);
            } catch (Exception* e) {
                failure.reset(e);
            }
        }
        if (!failure) {
            FILE* file = fdopen(fd.get(), "r+");
            if (file != nullptr) {
                fd.release();
                running->writeHeader(file);
                fclose(file);
            }
        } else {
            // The header tells what the file really holds.
            struct stat st {};
            long long pcm = fstat(fd.get(), &st) == 0
                                ? static_cast<long long>(st.st_size) - AudioToWAV::headerSize
                                : 0;
            unsigned char header[AudioToWAV::headerSize];
            AudioToWAV::makeHeader(
                header, static_cast<uint32_t>(std::clamp<long long>(pcm, 0, UINT32_MAX - 36)));
            if (pwrite(fd.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
                theLog.log(3, "Session::closeAudioTrack(): cannot write the header");
        }
    }
    running.reset();
    theLog.logCategory("audioToWAV", "%s", "Session::closeAudioTrack() end");
    if (failure)
        throw failure.release();
}

void Session::requireRoomFor(int64_t bytes) const {
    if (static_cast<int64_t>(theConfig.getActiveInt("maxMBytesPerSession")) * 1024 <
        (size + bytes + 1023) / 1024)
        throw new Exception("session to big");
}

void Session::countLinked(int64_t bytes) {
    requireRoomFor(bytes);
    store->charge(bytes);
    size += bytes;
}

void Session::uncountLinked(int64_t bytes) {
    size = size > bytes ? size - bytes : 0;
    store->giveBack(bytes);
}

void Session::copy(const char* data, int fd, int length) {
    int64_t newSize = size + length;
    if (static_cast<int64_t>(theConfig.getActiveInt("maxMBytesPerSession")) * 1024 <
        (newSize + 1023) / 1024)
        throw new Exception("session to big");
    if (fd == -1)
        throw new Exception("Session::copy: fd == -1");
    size = newSize;
    markWriting(fd);
    store->write(fd, data, length);
}

void Session::copy2(InputStream* in, int fd, int remaining) {
    if (static_cast<int64_t>(theConfig.getActiveInt("maxMBytesPerSession")) * 1024 <
        (size + remaining + 1023) / 1024) {
        // The announced bytes are taken from the stream all the same: the
        // connection stays in step with the client.
        if (remaining > 0)
            in->skip(remaining);
        throw new Exception("session to big");
    }
    if (fd == -1) {
        if (remaining > 0)
            in->skip(remaining);
        throw new Exception("Session::copy2: fd == -1");
    }
    markWriting(fd);
    int fds[2];
    int room = 0;
    // A file opened for appending cannot be spliced into.
    if (remaining >= copyPiece && in->splices() && (fcntl(fd, F_GETFL) & O_APPEND) == 0 &&
        openSplicePipe(fds, room)) {
        Descriptor pipeIn(fds[0]);
        Descriptor pipeOut(fds[1]);
        spliceCopy(in, fd, remaining, pipeIn.get(), pipeOut.get(), room);
        return;
    }
    std::vector<char> buffer(copyPiece);
    while (remaining > 0) {
        // The piece is filled before it is written (the client sends every announced
        // byte), so that each pass through the store moves a whole piece.
        int want = std::min(copyPiece, remaining);
        int got = 0;
        bool ended = false;
        while (got < want && !ended) {
            int n = in->read(buffer.data() + got, want - got);
            if (n > 0)
                got += n;
            else
                ended = true;
        }
        remaining -= got;
        size += got;
        try {
            if (got > 0)
                store->write(fd, buffer.data(), got);
        } catch (Exception*) {
            if (remaining > 0 && !ended)
                in->skip(remaining);
            throw;
        }
        if (ended)
            throw new Exception("unexpected end of inStream");
    }
}

void Session::spliceCopy(InputStream* in, int fd, int remaining, int pipeIn, int pipeOut,
                         int room) {
    while (remaining > 0) {
        int n = in->spliceInto(pipeOut, std::min(room, remaining));
        if (n <= 0)
            throw new Exception("unexpected end of inStream");
        remaining -= n;
        size += n;
        try {
            store->writeFromPipe(fd, pipeIn, n);
        } catch (Exception*) {
            if (remaining > 0)
                in->skip(remaining);
            throw;
        }
    }
}

String* Session::firstItem() {
    if (converter)
        closeAudioTrack();
    finishItem();
    currentItemNumber = 0;
    return nextItem();
}

String* Session::nextItem() {
    DIR* d = opendir(directory.cString());
    if (d == nullptr)
        return nullptr;
    std::string found;
    {
        DirHandle dir(d);
        while (dirent* entry = readdir(dir.get())) {
            std::string name = entry->d_name;
            int number = 0;
            if (endsWith(name, ".inf") || sscanf(name.c_str(), "track%d", &number) != 1)
                continue;
            if (number == currentItemNumber + 1) {
                found = name;
                break;
            }
        }
    }
    if (found.empty())
        return nullptr;
    std::string path = std::string(directory.cString()) + "/" + found;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return nullptr;
    currentItem.assign(path.c_str());
    currentItemNumber++;
    return new String(path.c_str());
}
