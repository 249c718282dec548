/*
 * Splits a socket's byte stream into lines and groups them into replies, each ending with a line
 * that starts with OK or ERR. Commands go out through sendRaw, and readReply calls readLine, which
 * keeps surplus bytes in `buffered` for the next call.
 */
#include "LineConnection.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

// "ERR no disc" gives "no disc"; a bare "OK" gives "".
std::string Reply::text() const {
    size_t blank = final.find(' ');
    return blank == std::string::npos ? "" : final.substr(blank + 1);
}

bool Reply::hasLine(const std::string& line) const {
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}

LineConnection::LineConnection(int socketFd, std::chrono::milliseconds t)
    : fd(socketFd), timeout(t) {}

LineConnection::~LineConnection() {
    if (fd >= 0)
        ::close(fd);
}

void LineConnection::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Unlike recv, 0 means try again, and -1 stands for both an error and the end of the stream.
// readLine relies on this.
ssize_t LineConnection::receive(char* buffer, size_t size) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n < 0 && errno == EINTR)
        return 0;
    return n > 0 ? n : -1;
}

ssize_t LineConnection::transmit(const char* bytes, size_t size) {
    ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
        return 0;
    return n > 0 ? n : -1;
}

void LineConnection::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = transmit(bytes.data() + done, bytes.size() - done);
        if (n == 0)
            continue;
        if (n < 0)
            throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

// A timeout returns false but leaves `ended` unset and a partial line buffered, so a later call
// can complete it. A '\r' before the newline stays in the line.
bool LineConnection::readLine(std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl = buffered.find('\n');
        if (nl != std::string::npos) {
            line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return true;
        }
        if (fd < 0 || ended)
            return false;
        // poll sees only the socket, so it is skipped when holdsBytes reports bytes at hand.
        if (!holdsBytes()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
        }
        char chunk[4096];
        ssize_t n = receive(chunk, sizeof chunk);
        if (n == 0)
            continue;
        if (n < 0) {
            ended = true;
            return false;
        }
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

// If the stream ends or times out first, `final` stays empty and `lines` holds what came. atCue
// runs at most once, after the first line starting with `cue` and before the next is read.
Reply LineConnection::readReply(const std::string& cue, const std::function<void()>& atCue) {
    Reply reply;
    std::string line;
    bool cued = false;
    while (readLine(line)) {
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
            reply.final = line;
            break;
        }
        reply.lines.push_back(line);
        if (!cued && atCue && line.rfind(cue, 0) == 0) {
            cued = true;
            atCue();
        }
    }
    return reply;
}

Reply LineConnection::command(const std::string& line) {
    sendRaw(line + "\n");
    return readReply();
}

Reply LineConnection::command(const std::string& line, const std::string& cue,
                              const std::function<void()>& atCue) {
    sendRaw(line + "\n");
    return readReply(cue, atCue);
}

// Discards remaining lines; a server that merely stays silent until the timeout gives false.
bool LineConnection::closedByServer() {
    std::string line;
    while (readLine(line)) {
    }
    return ended;
}
