/*
 * Owns one connected descriptor, writes to it, and closes it so that the peer can still receive
 * the last bytes. The destructor stops sending and then discards input until the peer finishes, a
 * wait runs out or the budget is spent. A wrapping socket takes the descriptor with releaseFd and
 * installs its own stream with replaceInputStream.
 */
#include "foundation/Socket.h"

#include "foundation/FileIO.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// Shared by all sockets and atomic, since one thread may change it while others are closing.
std::atomic<int> closePauseMillis{10000};
} // namespace

Socket::Socket(int descriptor)
    : fd(descriptor), peek(new FdReader(descriptor)), in(new InputStream(descriptor)) {}

Socket::~Socket() {
    delete in;
    in = nullptr;
    delete peek;
    peek = nullptr;
    // After releaseFd the descriptor belongs to another owner and must stay open.
    if (fd < 0)
        return;
    // Closing with unread data would reset the connection and the peer could lose
    // what we sent last; so stop sending and drain until the peer is done.
    shutdown(fd, SHUT_WR);
    char discard[4096];
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeBudgetMillis);
    for (;;) {
        int wait = closePauseMillis.load();
        if (closeBudgetMillis >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                break;
            // With a pause of 10000 and 450 ms of budget left, this round waits at most 450 ms.
            wait = static_cast<int>(std::min<long long>(wait, left));
        }
        if (waitReadable(fd, wait) <= 0)
            break;
        ssize_t n = readRetrying(fd, discard, sizeof discard);
        if (n <= 0)
            break;
    }
    close(fd);
    fd = -1;
}

ssize_t Socket::sendBytes(int descriptor, const char* data, size_t length, bool dontWait) {
    int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
    ssize_t n = send(descriptor, data, length, flags);
    // The length is cut because a larger write could block on a pipe; callers must therefore
    // expect a short count.
    if (n < 0 && errno == ENOTSOCK) {
        // A pipe that polled writable takes PIPE_BUF bytes without blocking.
        if (dontWait && length > PIPE_BUF)
            length = PIPE_BUF;
        n = ::write(descriptor, data, length);
    }
    return n;
}

int Socket::write(const char* data, int length) {
    int written = 0;
    while (written < length) {
        // A partial send continues where it stopped: if 6 of 10 bytes went out, the next call
        // sends 4 from data + 6.
        ssize_t n = sendBytes(fd, data + written, length - written, false);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<int>(n);
    }
    return written;
}

const String& Socket::peerName() {
    if (!peerQueried && fd >= 0) {
        // Set before the lookup, so a failed one is not repeated and the name stays "unknown".
        peerQueried = true;
        struct sockaddr_in address = {};
        socklen_t size = sizeof address;
        if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&address), &size) == 0 &&
            address.sin_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) != nullptr)
                peer.assign(text);
        }
    }
    return peer;
}

int Socket::releaseFd() {
    int released = fd;
    fd = -1;
    return released;
}

// The old stream is deleted first, so the current one must not be passed in. Null is allowed:
// SSLSocket uses it to drop its stream before its connection goes away.
void Socket::replaceInputStream(InputStream* stream) {
    delete in;
    in = stream;
}

void Socket::setClosePauseMillis(int milliseconds) {
    closePauseMillis.store(milliseconds);
}
