/*
 * Hands out bytes from a buffer in which those between pos and limit are still unread. Once pos
 * reaches limit, the readers call fillChecked, which first waits under the time limits and then
 * lets the virtual fill, or readInto for a large request, fetch more. spliceInto can bypass the
 * buffer altogether, and does so only when it is empty, so that the bytes keep their order. The
 * positions are not locked, so a stream serves one thread at a time.
 */
#include "foundation/InputStream.h"

#include "foundation/Exception.h"
#include "foundation/FdReader.h"
#include "foundation/FileIO.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

// A size of 0 or less becomes 1, because a read into no room returns 0 and would look like the end
// of input.
InputStream::InputStream(int descriptor, int size)
    : fd(descriptor), capacity(size > 0 ? size : 1),
      // Not cleared: a connection that only ever reads short lines touches one page.
      buffer(std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity))) {}

InputStream::~InputStream() = default;

// The positions go back to 0 only when everything was consumed; otherwise new bytes are added
// behind the unread ones.
int InputStream::fill() {
    if (pos == limit)
        pos = limit = 0;
    ssize_t n = readRetrying(fd, buffer.get() + limit, static_cast<size_t>(capacity - limit));
    if (n > 0)
        limit += static_cast<int>(n);
    return static_cast<int>(n);
}

void InputStream::setDeadline(int milliseconds) {
    hasDeadline = milliseconds > 0;
    timedOut = false;
    if (hasDeadline)
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
}

bool InputStream::arrivesWithin(int milliseconds) {
    return waitReadable(fd, milliseconds) != 0;
}

// Once timedOut is set, further calls fail at once until setDeadline clears it, so a stream that
// has timed out stays ended.
bool InputStream::withinDeadline() {
    if (timedOut)
        return false;
    if (silenceMillis > 0 && fd >= 0 && !arrivesWithin(silenceMillis)) {
        timedOut = true;
        return false;
    }
    if (hasDeadline && fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Asked of the stream, not of the descriptor: an SSL layer may hold the bytes.
        if (left.count() <= 0 || !arrivesWithin(static_cast<int>(left.count()))) {
            timedOut = true;
            return false;
        }
    }
    return true;
}

int InputStream::readInto(char* data, int n) {
    return static_cast<int>(readRetrying(fd, data, static_cast<size_t>(n)));
}

int InputStream::fillChecked(char* data, int n) {
    if (!withinDeadline())
        return -1;
    try {
        return data != nullptr ? readInto(data, n) : fill();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // The SSL layer reports a peer that went away this way; for readers it is the end.
        if (e->getMessage().indexOf("SSL connection") >= 0)
            return -1;
        // Exceptions travel as pointers that the catcher must delete; release hands this one on to
        // the next catcher undeleted.
        throw guard.release();
    }
}

int InputStream::read() {
    if (pos >= limit && fillChecked() <= 0)
        return -1;
    // The cast keeps byte 255 apart from the -1 that means the end.
    return static_cast<unsigned char>(buffer[pos++]);
}

int InputStream::read(char* data, int n) {
    if (n <= 0)
        return 0;
    // With 100 bytes buffered, a request for 20000 returns those 100 first; only the next call may
    // read directly.
    if (pos >= limit && n >= capacity && readsDirectly())
        return fillChecked(data, n);
    if (pos >= limit) {
        int got = fillChecked();
        if (got <= 0)
            return got;
    }
    int count = std::min(n, limit - pos);
    std::memcpy(data, buffer.get() + pos, count);
    pos += count;
    return count;
}

int InputStream::spliceInto(int pipeFd, int n) {
    if (n <= 0)
        return 0;
    if (pos >= limit && readsDescriptor()) {
        if (!withinDeadline())
            return -1;
        for (;;) {
            ssize_t moved = splice(fd, nullptr, pipeFd, nullptr, static_cast<size_t>(n), 0);
            if (moved >= 0)
                return static_cast<int>(moved);
            if (errno == EINTR)
                continue;
            // EINVAL tells that this descriptor cannot splice; nothing has been moved yet, so the
            // buffered path below can take over.
            if (errno != EINVAL)
                return -1;
            break;
        }
    }
    if (pos >= limit) {
        int got = fillChecked();
        if (got <= 0)
            return got;
    }
    int count = std::min(n, limit - pos);
    if (!writeAll(pipeFd, buffer.get() + pos, static_cast<size_t>(count)))
        return -1;
    pos += count;
    return count;
}

long long InputStream::skip(long long n) {
    long long skipped = 0;
    while (skipped < n) {
        if (pos >= limit && fillChecked() <= 0)
            break;
        int count = static_cast<int>(std::min<long long>(n - skipped, limit - pos));
        pos += count;
        skipped += count;
    }
    return skipped;
}

char* InputStream::readLine(char* line, int size) {
    if (size <= 0)
        return nullptr;
    int stored = 0;
    // One byte is kept for the NUL. A longer line continues in the next call: with size 4,
    // "abcdef" and its line feed come as "abc", "def" and an empty line.
    while (stored < size - 1) {
        int c = read();
        if (c < 0) {
            if (stored == 0)
                return nullptr;
            break;
        }
        if (c == '\n')
            break;
        line[stored++] = static_cast<char>(c);
    }
    line[stored] = '\0';
    return line;
}

bool InputStream::waitForInput(int milliseconds) {
    if (pos < limit)
        return true;
    // Without a descriptor there is nothing to wait for; the next read answers at once.
    if (fd < 0)
        return true;
    return waitReadable(fd, milliseconds) != 0;
}
