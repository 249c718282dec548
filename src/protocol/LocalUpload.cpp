// A client on this machine may name the local file it uploads. The upload is
// compared with that file and, when they agree, the file is linked into the
// session instead of being stored a second time.
#include "protocol/ServerPro.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "spool/Session.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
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

void ServerPro::putFileStart(const char* name, const char* path) {
    closeLocalFile();
    linked = false;
    // Only an absolute path: the link is resolved from inside the session, where a
    // relative one would name some other file or none.
    if (path[0] == '/' && peerName.equals("127.0.0.1")) {
        String stripped = stripTrailingSlashes(path);
        FILE* f = openRegularFile(stripped.cString());
        if (f != nullptr) {
            localPath = stripped;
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
        session->linkFile(localPath.cString(), localName.cString());
        linked = true;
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
            session->linkFile(localPath.cString(), localName.cString());
            linked = true;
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
