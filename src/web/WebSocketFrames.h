#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The framing of the browser's command session: the frames a client sends, read as a
// stream of data bytes, and the frames this server sends. Only what a session needs:
// no extensions, no subprotocols; text and binary messages both carry the session's
// bytes as they are.
namespace websocket {

enum Opcode : int {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Close codes this server sends.
constexpr int normalClosure = 1000;
constexpr int protocolError = 1002;

// The longest payload of a control frame.
constexpr size_t maxControlPayload = 125;

// The header of an unmasked frame with FIN set (servers never mask).
std::string frameHeader(int opcode, uint64_t payloadLength);
// A whole control frame; the payload is cut to maxControlPayload.
std::string controlFrame(int opcode, const std::string& payload);
// The payload of a close frame: the code and a reason, cut to fit.
std::string closePayload(int code, const std::string& reason);

// The Sec-WebSocket-Accept value for a client's key.
std::string acceptValue(const std::string& key);
// True when the key is the base64 form of 16 bytes.
bool validKey(const std::string& key);

// Decodes what a client sends, in whatever pieces it arrives. The payload bytes of
// data frames are unmasked and moved to the front of the piece; control frames are
// collected and left for the caller to answer. After a close frame or a protocol
// error nothing more is decoded.
class FrameReader {
public:
    // Decodes n bytes in place; returns the number of data bytes now at data[0..].
    size_t decode(char* data, size_t n);

    // A ping arrived since the last takePing: its payload is to be sent back as a pong.
    bool takePing(std::string& payload);
    bool closeReceived() const { return gotClose; }
    // The code of the peer's close frame (1005 when it named none).
    int closeCode() const { return peerCode; }
    bool failed() const { return !failure.empty(); }
    const std::string& failureText() const { return failure; }
    // No more data bytes will come.
    bool finished() const { return gotClose || failed(); }

private:
    enum class Stage { header, length, mask, payload };

    void fail(const char* text) { failure = text; }
    // Checks the first two header bytes; false after a failure.
    bool startFrame();
    void endFrame();
    // Unmasks n payload bytes in place; `at` is the position of the first in the frame.
    void unmask(char* bytes, size_t n, uint64_t at) const;

    Stage stage = Stage::header;
    unsigned char head[2] = {0, 0};
    size_t headBytes = 0;
    unsigned char lengthBytes[8] = {};
    size_t lengthNeeded = 0;
    size_t lengthHave = 0;
    unsigned char maskKey[4] = {};
    size_t maskHave = 0;
    uint64_t remaining = 0;
    uint64_t offset = 0; // payload bytes of this frame already read (for the mask)
    int opcode = 0;
    bool fin = false;
    bool inMessage = false; // a fragmented data message waits for its continuations
    std::string control;    // payload of the control frame being read
    std::string pendingPing;
    bool pingWaiting = false;
    bool gotClose = false;
    int peerCode = 0;
    std::string failure;
};

} // namespace websocket
