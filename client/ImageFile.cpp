/*
 * Writes go to a partial file whose bytes are counted, and commit() must come last, since it gives
 * up the descriptor before it renames. Destruction without a completed commit closes what is still
 * open and deletes the partial file.
 */
#include "ImageFile.h"

#include "ClientError.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

ImageFile::ImageFile(std::string finalPath) : path(std::move(finalPath)), partial(path + ".part") {
    fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw ClientError("cannot write " + partial + ": " + strerror(errno));
}

ImageFile::~ImageFile() {
    if (fd >= 0)
        close(fd);
    if (!committed)
        unlink(partial.c_str());
}

void ImageFile::write(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw ClientError("cannot write " + partial + ": " + strerror(errno));
        data += n;
        size -= static_cast<size_t>(n);
        written += n;
    }
}

void ImageFile::padToSector() {
    static const char zeros[2048] = {};
    // The outer modulo turns a full 2048 into 0: after 5000 bytes 1144 zeros follow, after 4096
    // none.
    write(zeros, static_cast<size_t>((2048 - written % 2048) % 2048));
}

void ImageFile::commit() {
    int closing = fd;
    // Given up before anything can throw, so that the destructor does not close the same number
    // again.
    fd = -1;
    if (fsync(closing) != 0) {
        // close() may overwrite errno, and the message needs the fsync() error.
        int error = errno;
        close(closing);
        throw ClientError("cannot write " + partial + ": " + strerror(error));
    }
    if (close(closing) != 0)
        throw ClientError("cannot write " + partial + ": " + strerror(errno));
    if (rename(partial.c_str(), path.c_str()) != 0)
        throw ClientError("cannot write " + path + ": " + strerror(errno));
    committed = true;
}
