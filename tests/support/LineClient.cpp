#include "LineClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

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

LineClient::LineClient(int port, Entry entry, std::chrono::milliseconds t)
    : LineConnection(connectTo(port), t) {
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
