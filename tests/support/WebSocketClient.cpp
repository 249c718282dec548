/*
 * Connects to a server, upgrades the connection to a WebSocket and then carries the command stream
 * in frames. Outgoing bytes go from transmit through sendFrame and frame to the base class's
 * transmit. Incoming bytes collect in raw, decodeFrames cuts whole frames out of it, and receive
 * hands out the joined payloads from data. The constructor must finish the HTTP exchange first,
 * because from then on the socket's bytes are taken for frames.
 */
#include "WebSocketClient.h"

#include "LineClient.h"

#include <cerrno>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

WebSocketClient::WebSocketClient(int port, const std::string& origin, std::chrono::milliseconds t)
    : LineConnection(LineClient::connectTo(port), t) {
    if (fd < 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string request = "GET /Pellandrimox/session HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n" +
                          (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "\r\n";
    // The qualified call sends the request as plain text; this class's own transmit would wrap it
    // in a frame.
    LineConnection::transmit(request.data(), request.size());
    // The answer's header, read byte by byte so that no frame is taken with it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        // The time left is worked out anew for each byte, so a slow answer cannot stretch the wait
        // past the one deadline. Running out of time throws nothing: answer keeps what came.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char c;
        if (::recv(fd, &c, 1, 0) != 1)
            break;
        answer += c;
    }
    // The prefix is nine characters long, so the number starts at offset 9. With another start,
    // code stays 0.
    if (answer.rfind("HTTP/1.1 ", 0) == 0)
        code = std::atoi(answer.c_str() + 9);
    if (code == 101) {
        // The base part is complete here, so virtual calls already reach this class's receive and
        // the greeting can come out of frames.
        greet = readReply();
        return;
    }
    // A refusal: the body follows the header, then the server closes.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char piece[4096];
        ssize_t n = LineConnection::receive(piece, sizeof piece);
        if (n < 0)
            break;
        answer.append(piece, static_cast<size_t>(n));
    }
}

std::string WebSocketClient::frame(int opcode, const std::string& payload, bool fin, bool masked) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
    uint64_t n = payload.size();
    char maskBit = masked ? static_cast<char>(0x80) : 0;
    // The length takes the shortest of three forms, high byte first: 5 is written as 5, 300 as 126
    // then 01 2C, and 70000 as 127 then eight bytes ending in 01 11 70.
    if (n < 126) {
        out += static_cast<char>(maskBit | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((n >> shift) & 0xFF);
    }
    if (!masked)
        return out + payload;
    // The fixed seed gives the same sequence of keys in every run, while the static generator
    // moves on from frame to frame.
    static std::mt19937 random(12345);
    unsigned char key[4];
    for (unsigned char& k : key)
        k = static_cast<unsigned char>(random());
    out.append(reinterpret_cast<char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++)
        out += static_cast<char>(payload[i] ^ key[i & 3]);
    return out;
}

void WebSocketClient::sendFrame(int opcode, const std::string& payload, bool fin) {
    std::string bytes = frame(opcode, payload, fin);
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the frame, so the next goes on at done.
        ssize_t n = LineConnection::transmit(bytes.data() + done, bytes.size() - done);
        if (n < 0)
            throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

ssize_t WebSocketClient::transmit(const char* bytes, size_t size) {
    sendFrame(2, std::string(bytes, size));
    // The caller counts its own bytes, so the frame's header and key are left out of the result.
    return static_cast<ssize_t>(size);
}

void WebSocketClient::decodeFrames() {
    for (;;) {
        // Each early return leaves raw untouched, so an incomplete frame is parsed again from its
        // first byte when more has arrived.
        if (raw.size() < 2)
            return;
        auto byte = [this](size_t i) { return static_cast<unsigned char>(raw[i]); };
        int opcode = byte(0) & 0x0F;
        // The top bit is the mask flag. It is dropped and no key is looked for, as a server sends
        // its frames unmasked.
        uint64_t n = byte(1) & 0x7F;
        size_t at = 2;
        if (n == 126) {
            if (raw.size() < 4)
                return;
            n = (static_cast<uint64_t>(byte(2)) << 8) | byte(3);
            at = 4;
        } else if (n == 127) {
            if (raw.size() < 10)
                return;
            n = 0;
            for (size_t i = 2; i < 10; i++)
                n = n << 8 | byte(i);
            at = 10;
        }
        if (raw.size() < at + n)
            return;
        std::string payload = raw.substr(at, n);
        raw.erase(0, at + n);
        // The code is two bytes, high one first: 03 E8 gives 1000. A close without a code is noted
        // as 1005, so closeCode is nonzero after any close frame with a nonzero code or none at
        // all.
        if (opcode == 8)
            closeCode = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                                  static_cast<unsigned char>(payload[1])
                                            : 1005;
        else if (opcode == 10)
            pong = payload;
        else if (opcode <= 2)
            data += payload;
    }
}

ssize_t WebSocketClient::receive(char* buffer, size_t size) {
    while (data.empty()) {
        // Data that came before the close is handed out first, since this is reached only when
        // data is empty.
        if (closeCode != 0)
            return -1;
        char piece[65536];
        ssize_t n = LineConnection::receive(piece, sizeof piece);
        if (n <= 0)
            return n;
        raw.append(piece, static_cast<size_t>(n));
        decodeFrames();
        // A frame only partly here: the caller polls for the rest.
        if (data.empty() && closeCode == 0)
            return 0;
    }
    // What does not fit the buffer stays in data, and holdsBytes reports it.
    size_t n = std::min(size, data.size());
    data.copy(buffer, n);
    data.erase(0, n);
    return static_cast<ssize_t>(n);
}
