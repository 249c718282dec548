#pragma once

#include "LineConnection.h"

#include <chrono>
#include <cstdint>
#include <string>

// A client of the command protocol over a WebSocket, as the browser page is: an
// HTTP/1.1 upgrade of the session path, then masked frames each way. What is sent goes
// out as one binary frame per send; what comes back is the frames' data as a stream.
class WebSocketClient : public LineConnection {
public:
    // Connects and sends the upgrade with the given Origin (none when empty).
    // `status` is the HTTP status line's code; the greeting is read when it is 101.
    WebSocketClient(int port, const std::string& origin,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

    int status() const { return code; }
    // The whole HTTP answer to the upgrade, headers and (for a refusal) body.
    const std::string& handshake() const { return answer; }
    const Reply& greeting() const { return greet; }

    // One frame as this client makes it (masked), for tests that send odd frames.
    static std::string frame(int opcode, const std::string& payload, bool fin = true,
                             bool masked = true);
    void sendFrame(int opcode, const std::string& payload, bool fin = true);
    // The close frame the server sent (code), or 0 when none came yet.
    int serverCloseCode() const { return closeCode; }
    // The payload of the last pong.
    const std::string& lastPong() const { return pong; }

protected:
    ssize_t receive(char* buffer, size_t size) override;
    ssize_t transmit(const char* bytes, size_t size) override;
    bool holdsBytes() const override { return !data.empty(); }

private:
    // Takes whole frames out of `raw`: data into `data`, control frames noted.
    void decodeFrames();

    int code = 0;
    std::string answer;
    Reply greet;
    std::string raw;  // received bytes not yet decoded
    std::string data; // decoded data bytes not yet handed out
    int closeCode = 0;
    std::string pong;
};
