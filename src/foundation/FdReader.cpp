/*
 * Reads bytes through a buffer that is refilled once all of it has been read. A valid mark makes
 * the refill keep the bytes since the mark, so that reset can step back even across a refill. The
 * waits look at the descriptor alone, so waitForInput checks the buffer before it calls them.
 */
#include "foundation/FdReader.h"

#include "foundation/FileIO.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {
int waitFor(int fd, short events, int milliseconds) {
    using Clock = std::chrono::steady_clock;
    // The end is fixed once, so signals cannot stretch the wait: 1000 ms interrupted after 400 go
    // on with 600.
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    int left = milliseconds;
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int rc = poll(&p, 1, left < 0 ? 0 : left);
        // A hang-up or error on the descriptor also counts as ready; the read that follows reports
        // it.
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    }
}
} // namespace

int waitReadable(int fd, int milliseconds) {
    return waitFor(fd, POLLIN, milliseconds);
}

int waitWritable(int fd, int milliseconds) {
    return waitFor(fd, POLLOUT, milliseconds);
}

FdReader::FdReader(int descriptor, int size)
    : fd(descriptor), capacity(size > 0 ? size : defaultCapacity) {}

int FdReader::read() {
    if (pos >= limit && refill() <= 0)
        return -1;
    return buffer[pos++];
}

int FdReader::refill() {
    if (markValid()) {
        // Keep the bytes since the mark; mark() made room for readLimit of them.
        int kept = limit - markPos;
        if (markPos > 0)
            std::memmove(buffer.data(), buffer.data() + markPos, kept);
        // Positions move with the bytes: with the mark at 4000 and pos and limit at 4096, 96 bytes
        // are kept and both become 96.
        pos -= markPos;
        limit = kept;
        markPos = 0;
        if (limit == capacity) {
            capacity *= 2;
            buffer.resize(capacity);
        }
    } else {
        markPos = -1;
        pos = limit = 0;
    }
    // Made on the first read: most connections are never read through this reader.
    if (static_cast<int>(buffer.size()) < capacity)
        buffer.resize(static_cast<size_t>(capacity));
    ssize_t n = readRetrying(fd, buffer.data() + limit, static_cast<size_t>(capacity - limit));
    if (n > 0)
        limit += static_cast<int>(n);
    return static_cast<int>(n);
}

void FdReader::mark(int readLimit) {
    if (readLimit < 0)
        readLimit = 0;
    markPos = pos;
    markLimit = readLimit;
    if (capacity < readLimit + 1024) {
        capacity = readLimit + 1024;
        buffer.resize(capacity);
    }
}

int FdReader::reset() {
    if (!markValid())
        return 0;
    // The mark stays set, so the same bytes can be given back again.
    int back = pos - markPos;
    pos = markPos;
    return back;
}

bool FdReader::waitForInput(int milliseconds) {
    if (pos < limit)
        return true;
    return waitReadable(fd, milliseconds) != 0;
}
