/*
 * Builds outgoing frames and the handshake's accept value, and decodes incoming frames with a
 * state machine. The decoder goes through header, optional extended length, mask and payload, and
 * keeps its place in members, so a frame may be split between calls at any byte. Data payload is
 * compacted to the front of the caller's buffer, while control payload is collected separately and
 * leaves a waiting ping or a close code behind. A failure ends the decoding, with the data decoded
 * so far still returned.
 */
#include "web/WebSocketFrames.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace websocket {

// The final-frame bit is set every time, so each frame is a whole message, and the mask bit stays
// clear as a server's frames require. Lengths are big-endian in the shortest form: a binary frame
// of 300 bytes starts 0x82, 126, 0x01, 0x2C.
std::string frameHeader(int opcode, uint64_t payloadLength) {
    std::string header;
    header += static_cast<char>(0x80 | (opcode & 0x0F));
    if (payloadLength < 126) {
        header += static_cast<char>(payloadLength);
    } else if (payloadLength <= 0xFFFF) {
        header += static_cast<char>(126);
        header += static_cast<char>(payloadLength >> 8);
        header += static_cast<char>(payloadLength & 0xFF);
    } else {
        header += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            header += static_cast<char>((payloadLength >> shift) & 0xFF);
    }
    return header;
}

// A longer payload is cut, not refused, because a control frame has no extended length.
std::string controlFrame(int opcode, const std::string& payload) {
    std::string body = payload.substr(0, maxControlPayload);
    return frameHeader(opcode, body.size()) + body;
}

// The code goes first, high byte first: 1000 becomes 0x03, 0xE8. The reason gives up two bytes to
// make room for it.
std::string closePayload(int code, const std::string& reason) {
    std::string payload;
    payload += static_cast<char>((code >> 8) & 0xFF);
    payload += static_cast<char>(code & 0xFF);
    payload += reason.substr(0, maxControlPayload - 2);
    return payload;
}

std::string acceptValue(const std::string& key) {
    static const char guid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string joined = key + guid;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    // The 20 digest bytes become 28 characters; the 29th place takes the terminating zero that
    // EVP_EncodeBlock writes but does not count.
    unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
    int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

bool validKey(const std::string& key) {
    // 16 bytes in base64: 22 characters and "==".
    if (key.size() != 24 || key.compare(22, 2, "==") != 0)
        return false;
    for (size_t i = 0; i < 22; i++) {
        char c = key[i];
        bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/';
        if (!base64)
            return false;
    }
    return true;
}

// `at` is the position of the first byte within the frame's payload, so a payload arriving in
// pieces stays in step with the key. At position 5 the turned key begins with key bytes 1, 2, 3,
// 0.
void FrameReader::unmask(char* bytes, size_t n, uint64_t at) const {
    // The key turned to the payload position, then applied eight bytes at a time
    // (uploads go through here byte for byte).
    unsigned char turned[8];
    for (size_t k = 0; k < 8; k++)
        turned[k] = maskKey[(at + k) & 3];
    uint64_t wide;
    // Copying through memcpy allows any alignment, and XOR gives the same bytes in either byte
    // order. Eight is a multiple of the key's four bytes, so one word fits every block.
    memcpy(&wide, turned, sizeof wide);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, bytes + i, sizeof word);
        word ^= wide;
        memcpy(bytes + i, &word, sizeof word);
    }
    for (; i < n; i++)
        bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ turned[i & 7]);
}

// Hands a ping over once. A newer ping replaces one not yet taken, so only the latest gets a pong.
bool FrameReader::takePing(std::string& payload) {
    if (!pingWaiting)
        return false;
    pingWaiting = false;
    payload.swap(pendingPing);
    pendingPing.clear();
    return true;
}

// Checks the two fixed bytes before anything else of the frame is read: 0x82 0x85 is a final
// binary frame, masked, with 5 payload bytes.
bool FrameReader::startFrame() {
    fin = (head[0] & 0x80) != 0;
    opcode = head[0] & 0x0F;
    bool masked = (head[1] & 0x80) != 0;
    int length = head[1] & 0x7F;
    if ((head[0] & 0x70) != 0) {
        fail("reserved bits set");
        return false;
    }
    if (!masked) {
        fail("unmasked frame");
        return false;
    }
    switch (opcode) {
    case continuation:
        if (!inMessage) {
            fail("continuation without a message");
            return false;
        }
        break;
    case text:
    case binary:
        if (inMessage) {
            fail("new message inside a fragmented one");
            return false;
        }
        break;
    case close:
    case ping:
    case pong:
        // The length markers 126 and 127 exceed the limit as well, so a control frame never
        // reaches the extended length stage.
        if (!fin || length > static_cast<int>(maxControlPayload)) {
            fail("fragmented or long control frame");
            return false;
        }
        break;
    default:
        fail("unknown opcode");
        return false;
    }
    lengthNeeded = length == 126 ? 2 : length == 127 ? 8 : 0;
    lengthHave = 0;
    // Provisional for the markers 126 and 127; decode replaces it with the real length.
    remaining = static_cast<uint64_t>(length);
    maskHave = 0;
    offset = 0;
    control.clear();
    stage = lengthNeeded > 0 ? Stage::length : Stage::mask;
    return true;
}

void FrameReader::endFrame() {
    stage = Stage::header;
    headBytes = 0;
    if (opcode == text || opcode == binary || opcode == continuation) {
        // Only data frames change this, so control frames may come between the fragments of a
        // message.
        inMessage = !fin;
        return;
    }
    if (opcode == ping) {
        pendingPing = control;
        pingWaiting = true;
    } else if (opcode == close) {
        if (control.size() == 1) {
            fail("close frame with a one-byte payload");
            return;
        }
        // 1005 is the standard's code for a close that carried no status; it is never sent in a
        // frame.
        peerCode = control.size() >= 2 ? (static_cast<unsigned char>(control[0]) << 8) |
                                             static_cast<unsigned char>(control[1])
                                       : 1005;
        gotClose = true;
    }
}

// Works in place and returns the number of data bytes now at the front of `data`. A masked 5-byte
// frame arriving whole takes 11 bytes: its payload moves from position 6 to 0, and 5 is returned.
// Bytes after the frame that finishes the input are ignored.
size_t FrameReader::decode(char* data, size_t n) {
    size_t in = 0;
    size_t out = 0;
    while (in < n && !finished()) {
        switch (stage) {
        case Stage::header:
            head[headBytes++] = static_cast<unsigned char>(data[in++]);
            if (headBytes == 2 && !startFrame())
                return out;
            break;
        case Stage::length:
            lengthBytes[lengthHave++] = static_cast<unsigned char>(data[in++]);
            if (lengthHave == lengthNeeded) {
                uint64_t length = 0;
                for (size_t i = 0; i < lengthNeeded; i++)
                    length = length << 8 | lengthBytes[i];
                // The shortest form is required, and the top bit of the long one is 0.
                if ((lengthNeeded == 2 && length < 126) ||
                    (lengthNeeded == 8 && (length <= 0xFFFF || (length >> 63) != 0))) {
                    fail("bad payload length");
                    return out;
                }
                remaining = length;
                stage = Stage::mask;
            }
            break;
        case Stage::mask:
            maskKey[maskHave++] = static_cast<unsigned char>(data[in++]);
            if (maskHave == 4) {
                stage = Stage::payload;
                // An empty frame must end here, as the payload stage would run only once another
                // byte arrived.
                if (remaining == 0)
                    endFrame();
            }
            break;
        case Stage::payload: {
            size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, n - in));
            char* target = data + out;
            if (opcode >= close) {
                // At most 125 bytes, kept apart from the data.
                size_t start = control.size();
                control.append(data + in, take);
                unmask(control.data() + start, take, offset);
            } else {
                // Source and target may overlap, hence memmove. `out` never passes `in`, so no
                // unread input is overwritten.
                if (target != data + in)
                    memmove(target, data + in, take);
                unmask(target, take, offset);
                out += take;
            }
            in += take;
            // Carries the mask position over to the next piece of the same payload.
            offset += take;
            remaining -= take;
            if (remaining == 0)
                endFrame();
            break;
        }
        }
    }
    return out;
}

} // namespace websocket
