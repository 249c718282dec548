#include "LineClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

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

int LineClient::connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool LineClient::canConnect(int port) {
    int fd = connectTo(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

LineClient::LineClient(int port, Entry entry, std::chrono::milliseconds t) : fd(connectTo(port)), timeout(t) {
    if (fd < 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    if (entry == Entry::qvbp)
        sendRaw("QVBP\r\n");
    greet = readReply();
    if (entry == Entry::qvbp && greet.ok()) {
        // The end of the "QVBP" line stays in the stream and runs as an empty command
        // (refused before that by the login gate when anonymous use is off).
        entryReply = readReply();
        if (!entryReply.error())
            throw std::runtime_error("unexpected reply after the greeting: " + entryReply.final);
    }
}

LineClient::~LineClient() { close(); }

void LineClient::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void LineClient::sendRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

bool LineClient::readLine(std::string& line) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        size_t nl = buffered.find('\n');
        if (nl != std::string::npos) {
            line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (fd < 0 || left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended = true;
            return false;
        }
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

Reply LineClient::readReply() {
    Reply reply;
    std::string line;
    while (readLine(line)) {
        if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) {
            reply.final = line;
            break;
        }
        reply.lines.push_back(line);
    }
    return reply;
}

Reply LineClient::command(const std::string& line) {
    sendRaw(line + "\n");
    return readReply();
}

bool LineClient::closedByServer() {
    std::string line;
    while (readLine(line)) {
    }
    return ended;
}
