// A client on this machine may name the local file it uploads. The upload is
// compared with that file and, when they agree, the file is linked into the
// session instead of being stored a second time.
#include "protocol/ServerPro.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "spool/Session.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
// The user id that owns the peer's end of a loopback TCP connection, from the kernel's
// table of TCP sockets (the peer's socket has our address as its remote one); -1 when
// it cannot be told.
long peerUid(int fd) {
    struct sockaddr_in local {};
    struct sockaddr_in peer {};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return -1;
    FILE* table = fopen("/proc/net/tcp", "re");
    if (table == nullptr)
        return -1;
    char line[512];
    long uid = -1;
    while (uid < 0 && fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long owner = 0;
        if (sscanf(line, " %*u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &localAddress,
                   &localPort, &remoteAddress, &remotePort, &state, &owner) != 6)
            continue;
        if (localAddress == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteAddress == local.sin_addr.s_addr && remotePort == ntohs(local.sin_port))
            uid = static_cast<long>(owner);
    }
    fclose(table);
    return uid;
}

// Whether the user `uid` (-1: not known, then only what everybody may read counts) may
// read the file at the resolved `path` anyway: every directory above it searchable, the
// file readable, by everybody or as their owner.
bool readableBy(long uid, const std::string& path, const struct stat& file) {
    auto allowed = [uid](const struct stat& st, mode_t forOthers, mode_t forOwner) {
        return (st.st_mode & forOthers) != 0 ||
               (uid >= 0 && st.st_uid == static_cast<uid_t>(uid) && (st.st_mode & forOwner) != 0);
    };
    if (!allowed(file, S_IROTH, S_IRUSR))
        return false;
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] != '/')
            continue;
        struct stat dir {};
        if (lstat(path.substr(0, i).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
            !allowed(dir, S_IXOTH, S_IXUSR))
            return false;
    }
    struct stat root {};
    return stat("/", &root) == 0 && allowed(root, S_IXOTH, S_IXUSR);
}

// Only a regular file: a FIFO or a device would block or never end.
FILE* openRegularFile(const char* path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}
} // namespace

void ServerPro::closeLocalFile() {
    if (localFile != nullptr)
        fclose(localFile);
    localFile = nullptr;
    compareBuffer.reset();
}

void ServerPro::storeCompared(int count) {
    theLog.log(3, emptyString.append(&localPath)->append(" does not match"));
    String name(localName);
    session->putFileStart(name.cString());
    session->putFileContinue(compareBuffer.get(), count);
}

void ServerPro::linkLocalFile() {
    // Counted first: a file the session or the spool has no room for is not linked.
    session->countLinked(localSize);
    try {
        session->linkFile(localPath.cString(), localName.cString());
    } catch (Exception*) {
        session->uncountLinked(localSize);
        throw;
    }
    linked = true;
}

void ServerPro::putFileStart(const char* name, const char* path) {
    closeLocalFile();
    linked = false;
    // Only an absolute path: the link is resolved from inside the session, where a
    // relative one would name some other file or none.
    if (path[0] == '/' && peerName.equals("127.0.0.1")) {
        // The link names the resolved file, and only a file the connecting user could
        // read anyway is linked: the server reads it with rights the user may not have.
        char* real = realpath(path, nullptr);
        std::string resolved = real != nullptr ? real : "";
        free(real);
        FILE* f = resolved.empty() ? nullptr : openRegularFile(resolved.c_str());
        struct stat st {};
        if (f != nullptr &&
            (fstat(fileno(f), &st) != 0 || !readableBy(peerUid(socket->getFd()), resolved, st))) {
            theLog.log(3, emptyString.append(resolved.c_str())
                              ->append(" is not readable by the client's user: uploaded"));
            fclose(f);
            f = nullptr;
        }
        if (f != nullptr) {
            // The whole file will be in the session, however little of it is sent: a
            // file the session cannot hold is refused now, as its upload would be.
            localSize = st.st_size;
            try {
                session->requireRoomFor(localSize);
            } catch (Exception*) {
                fclose(f);
                throw;
            }
            localPath.assign(resolved.c_str());
            localFile = f;
            localName.assign(name);
            compareBuffer = std::make_unique<char[]>(static_cast<size_t>(compareLimit));
            compared = 0;
            return;
        }
    }
    Server::putFileStart(name, path);
}

void ServerPro::putFileContinue(InputStream* stream, int size) {
    if (linked) {
        stream->skip(size);
        sendOK("file linked");
        return;
    }
    if (localFile == nullptr) {
        Server::putFileContinue(stream, size);
        return;
    }
    std::vector<char> local;
    int held = -1; // bytes in compareBuffer once a difference is found
    while (size > 0 && compared < compareLimit) {
        int wanted = std::min(size, compareLimit - compared);
        int n = stream->read(compareBuffer.get() + compared, wanted);
        if (n <= 0)
            throw new Exception("unexpected end of inStream");
        size -= n;
        local.resize(static_cast<size_t>(n));
        size_t got = fread(local.data(), 1, local.size(), localFile);
        if (got < local.size() ||
            memcmp(local.data(), compareBuffer.get() + compared, local.size()) != 0) {
            held = compared + n;
            break;
        }
        compared += n;
    }
    if (held >= 0) {
        try {
            storeCompared(held);
        } catch (Exception*) {
            closeLocalFile();
            stream->skip(size);
            throw;
        }
        closeLocalFile();
        // From here on this is an ordinary upload.
        Server::putFileContinue(stream, size);
        return;
    }
    if (compared >= compareLimit) {
        // Only the head is compared; the rest of a large file is taken from the local file.
        stream->skip(size);
        closeLocalFile();
        linkLocalFile();
        sendOK("file linked");
        return;
    }
    sendOK("file continued");
}

void ServerPro::putFileEnd(int mode, int mtime) {
    if (linked)
        return;
    if (localFile != nullptr) {
        // Linked only when the local file also ends here; a longer one does not match.
        if (fgetc(localFile) == EOF) {
            closeLocalFile();
            linkLocalFile();
            return;
        }
        try {
            storeCompared(compared);
        } catch (Exception*) {
            closeLocalFile();
            throw;
        }
        closeLocalFile();
    }
    Server::putFileEnd(mode, mtime);
}
