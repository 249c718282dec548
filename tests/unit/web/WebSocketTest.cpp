// The WebSocket framing of the browser's command session: the handshake's checks, the
// frames a client may send (in any pieces) and the stream the session reads from them.
#include "web/WebSocket.h"
#include "foundation/BufferInputStream.h"
#include "foundation/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/WebSocketFrames.h"

#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds one client frame: FIN bit and opcode in the first byte, mask bit and length in the
// second, then the key and the payload XORed with it. The key needs at least four bytes, because
// byte i of the payload uses key[i & 3]. An opcode of 0 continues a fragmented message, and fin =
// false leaves that message open.
std::string masked(int opcode, const std::string& payload, bool fin = true,
                   const std::string& key = "\x11\x22\x33\x44") {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    size_t n = payload.size();
    if (n < 126) {
        // Lengths up to 125 fit in the second byte itself; 126 and 127 there announce a longer
        // length field.
        out += static_cast<char>(0x80 | n);
    } else if (n <= 0xFFFF) {
        // The 16-bit form, high byte first: 300 bytes give 0xFE 0x01 0x2C.
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(0x80 | 127);
        // The length goes out as eight bytes, highest first. The cast to uint64_t keeps a shift by
        // 56 defined where size_t is narrower.
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xFF);
    }
    out += key;
    for (size_t i = 0; i < n; i++)
        out += static_cast<char>(payload[i] ^ key[i & 3]);
    return out;
}

// Decodes the bytes in pieces of `piece` bytes (0: all at once).
std::string decodeAll(websocket::FrameReader& reader, const std::string& bytes, size_t piece = 0) {
    std::string data;
    // With empty input the step is 0, but the loop does not run then, so it cannot spin.
    size_t step = piece == 0 ? bytes.size() : piece;
    for (size_t at = 0; at < bytes.size(); at += step) {
        std::string part = bytes.substr(at, step);
        // decode works in place: it leaves the n bytes of message data at the front of the buffer.
        // Headers, keys and control frames make n smaller than the piece, often 0. What a piece
        // leaves unfinished is carried in the reader to the next call.
        size_t n = reader.decode(part.data(), part.size());
        data += part.substr(0, n);
    }
    return data;
}

// Each byte sequence must give the same data however it is cut up. The reader may therefore not
// count on a header, a length field, a mask key or a payload arriving whole in one call.
TEST(WebSocketFrames, DataOfFramesInAnyPieces) {
    // 70000 bytes is above 65535, so masked() has to use the 64-bit length. The multiplier 7 is
    // odd, so the payload runs through all 256 byte values, and a payload unmasked at the wrong
    // key position would not match.
    std::string big(70000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7);
    struct Case {
        const char* name;
        std::string bytes;
        std::string data;
    } cases[] = {
        {"one text frame", masked(1, "login a b\n"), "login a b\n"},
        {"empty binary frame", masked(2, ""), ""},
        {"16-bit length", masked(2, std::string(300, 'x')), std::string(300, 'x')},
        {"64-bit length", masked(2, big), big},
        {"fragments", masked(2, "put", false) + masked(0, "File ", false) + masked(0, "x\n"),
         "putFile x\n"},
        {"ping between fragments", masked(1, "can", false) + masked(9, "p") + masked(0, "cel\n"),
         "cancel\n"},
        {"pong ignored", masked(10, "late") + masked(2, "noop\n"), "noop\n"},
        {"two messages", masked(1, "a\n") + masked(2, "b\n"), "a\nb\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0 passes all bytes at once, 1 cuts inside each multi-byte field, 3 drifts against the
        // four-byte key, and 4096 cuts the big payload several times.
        for (size_t piece : {size_t(0), size_t(1), size_t(3), size_t(4096)}) {
            // A new reader for each run, since its state lives on between calls to decode.
            websocket::FrameReader reader;
            EXPECT_EQ(decodeAll(reader, c.bytes, piece), c.data) << "pieces of " << piece;
            // The end of a message is not the end of the stream, so a reader that has seen
            // complete messages is still not finished.
            EXPECT_FALSE(reader.finished()) << reader.failureText();
        }
    }
}

TEST(WebSocketFrames, ControlFrames) {
    websocket::FrameReader reader;
    std::string payload;
    // Pieces of two bytes split the ping's payload over several calls; the reader has to collect
    // it while the data of the next frame still comes out as usual.
    EXPECT_EQ(decodeAll(reader, masked(9, "hello") + masked(2, "x"), 2), "x");
    ASSERT_TRUE(reader.takePing(payload));
    EXPECT_EQ(payload, "hello");
    // Taking the ping clears it, so one ping cannot be answered twice.
    EXPECT_FALSE(reader.takePing(payload));

    // The payload starts with the code, high byte first: 0x03E9 is 1001. The literal ends before
    // "bye" because b is a hex digit and would be read as part of \xe9.
    std::string close = masked(8, std::string("\x03\xe9", 2) + "bye");
    // Data that follows a close frame is dropped, even when it arrives in the same call.
    EXPECT_EQ(decodeAll(reader, close + masked(2, "after close")), "");
    EXPECT_TRUE(reader.closeReceived());
    EXPECT_EQ(reader.closeCode(), 1001);
    // A close is an orderly end: the reader is closed but not failed.
    EXPECT_FALSE(reader.failed());

    websocket::FrameReader bare;
    decodeAll(bare, masked(8, ""));
    EXPECT_TRUE(bare.closeReceived());
    // 1005 is the protocol's code for a close frame that carried none; it is reported here and not
    // sent on the wire.
    EXPECT_EQ(bare.closeCode(), 1005);
}

TEST(WebSocketFrames, ProtocolErrorsStopTheStream) {
    // The second byte is 0x03, a length of 3 with the mask bit clear. A client frame must be
    // masked.
    std::string unmasked = std::string("\x82\x03", 2) + "abc";
    std::string shortLong = masked(2, "x");
    // Turns a valid one-byte frame into one that announces its length in the 16-bit form. Lengths
    // below 126 must use the short form.
    shortLong[1] = static_cast<char>(0x80 | 126);
    shortLong.insert(2, std::string("\x00\x05", 2)); // 5 in the 16-bit form
    // Eight length bytes, 0x80 then 0x010000 at the low end. Without the top bit this would be
    // 65536, a proper use of the 64-bit form, so the top bit is the one fault in it.
    std::string topBit = std::string("\x82\xff\x80\x00\x00\x00\x00\x01\x00\x00", 10) + "abcd";
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
        std::string before = ""; // data of the frames before the faulty one
    } cases[] = {
        {"unmasked", unmasked, "unmasked frame"},
        {"reserved bit", std::string(1, '\xc2') + masked(2, "x").substr(1), "reserved bits set"},
        {"unknown opcode", masked(3, "x"), "unknown opcode"},
        {"lone continuation", masked(0, "x"), "continuation without a message"},
        {"message inside a message", masked(2, "a", false) + masked(2, "b"),
         "new message inside a fragmented one", "a"},
        {"long ping", masked(9, std::string(126, 'p')), "fragmented or long control frame"},
        {"fragmented close", masked(8, "", false), "fragmented or long control frame"},
        {"length not in its shortest form", shortLong, "bad payload length"},
        {"64-bit length with the top bit", topBit, "bad payload length"},
        {"one-byte close", masked(8, "x"), "close frame with a one-byte payload"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        websocket::FrameReader reader;
        // A valid frame follows each faulty one and must give no data: once failed, the reader
        // stays failed. Data decoded before the fault is still delivered, such as the "a" of the
        // message that a second one interrupts.
        EXPECT_EQ(decodeAll(reader, c.bytes + masked(2, "more\n")), c.before);
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(reader.failureText(), c.text);
    }
}

TEST(WebSocketFrames, ServerFramesAndTheAcceptValue) {
    // The example of the protocol's definition.
    EXPECT_EQ(websocket::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_TRUE(websocket::validKey("dGhlIHNhbXBsZSBub25jZQ=="));
    // A key is 16 bytes in base64, so 24 characters ending in "==". The refused ones are empty,
    // one character short, one too long, hold a character outside the alphabet, or lack the
    // padding.
    for (const char* bad : {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ==x",
                            "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZQAA"})
        EXPECT_FALSE(websocket::validKey(bad)) << bad;

    // The lengths lie on both sides of each limit between the three length forms: 125 and 126,
    // 65535 and 65536. The second byte never has the mask bit, as server frames go out unmasked.
    struct Case {
        uint64_t length;
        // Headers with a zero byte are built with an explicit count, since a string made from a
        // bare literal would stop at that byte.
        std::string header;
    } cases[] = {
        {0, std::string("\x82\x00", 2)},
        {125, "\x82\x7d"},
        {126, std::string("\x82\x7e\x00\x7e", 4)},
        {65535, "\x82\x7e\xff\xff"},
        {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(websocket::frameHeader(websocket::binary, c.length), c.header) << c.length;
    // 0x88 is FIN with opcode 8, and 1000 is 0x03E8. With no text the payload is just these two
    // bytes.
    EXPECT_EQ(websocket::controlFrame(websocket::close, websocket::closePayload(1000, "")),
              std::string("\x88\x02\x03\xe8", 4));
    // A control frame may carry at most 125 bytes, so the 200 are cut: 2 header bytes + 125 = 127.
    EXPECT_EQ(websocket::controlFrame(websocket::pong, std::string(200, 'p')).size(), 127u);
}

std::unique_ptr<HTTPRequest> parse(const std::string& text) {
    // The request is given a bare pointer to the stream, so the stream is static to outlive this
    // call. The next call destroys it, which is why the tests use one request at a time.
    static std::unique_ptr<BufferInputStream> in;
    in = std::make_unique<BufferInputStream>(text.data(), static_cast<int>(text.size()));
    return std::make_unique<HTTPRequest>(in.get());
}

// An Origin must name the same host and port as the Host header. Letter case does not count, and
// http and https are both accepted, since a proxy may handle TLS in front of the server. A request
// without an Origin passes, but "null" does not. A wrong origin gives 403, an unsupported version
// 426 and other handshake faults 400.
TEST(WebSocketHandshake, WhatIsRefusedAndWithWhichCode) {
    // Connection is a list here, so the check has to find Upgrade among its entries and not
    // compare the whole value.
    const std::string upgrade = "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string host = "Host: burner.example:12411\r\n";
    const std::string line = "GET /Pellandrimox/session HTTP/1.1\r\n";
    struct Case {
        const char* name;
        std::string request;
        int code; // 0: accepted
    } cases[] = {
        {"own origin", line + host + upgrade + version + "Origin: http://burner.example:12411\r\n",
         0},
        {"own origin in other letters",
         line + host + upgrade + version + "Origin: HTTP://Burner.Example:12411\r\n", 0},
        {"over a TLS proxy",
         line + host + upgrade + version + "Origin: https://burner.example:12411\r\n", 0},
        {"no origin (not a page)", line + host + upgrade + version, 0},
        {"other site", line + host + upgrade + version + "Origin: http://evil.example\r\n", 403},
        {"other port", line + host + upgrade + version + "Origin: http://burner.example:8080\r\n",
         403},
        {"origin without the port",
         line + host + upgrade + version + "Origin: http://burner.example\r\n", 403},
        {"null origin", line + host + upgrade + version + "Origin: null\r\n", 403},
        {"HTTP/1.0", "GET /Pellandrimox/session HTTP/1.0\r\n" + host + upgrade + version, 400},
        {"no Connection: Upgrade",
         line + host + "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
             version,
         400},
        {"other upgrade", line + host + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + version, 400},
        {"no Host", line + upgrade + version, 400},
        {"bad key",
         line + host + "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc\r\n" +
             version,
         400},
        {"old version", line + host + upgrade + "Sec-WebSocket-Version: 8\r\n", 426},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The added empty line ends the headers.
        auto request = parse(c.request + "\r\n");
        // The refused requests count as WebSocket requests too, even the one asking for h2c, so
        // they reach the refusal check and get its code.
        EXPECT_TRUE(HTTPServer::isWebSocketRequest(*request));
        int code = 0;
        const char* refusal = HTTPServer::webSocketRefusal(*request, code);
        // A null refusal means accepted, whatever code holds; code is compared just when there is
        // a refusal.
        EXPECT_EQ(refusal == nullptr ? 0 : code, c.code) << (refusal ? refusal : "");
    }
    // A plain page request of the same path is no upgrade.
    EXPECT_FALSE(HTTPServer::isWebSocketRequest(*parse(line + host + "\r\n")));
    // The upgrade headers alone are not enough: the path must be the session's.
    EXPECT_FALSE(HTTPServer::isWebSocketRequest(
        *parse("GET /Pellandrimox/other HTTP/1.1\r\n" + host + upgrade + version + "\r\n")));
}

// Reads what the server end wrote until `n` bytes or a pause.
std::string readPeer(int fd, size_t n, int waitMillis = 2000) {
    std::string got;
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        // The timeout starts anew for each wait, so a peer that keeps sending in small pieces is
        // not cut off.
        if (poll(&p, 1, waitMillis) <= 0)
            break;
        char buffer[4096];
        // May return more than n bytes in all. Surplus output then shows up as a mismatch in the
        // comparison.
        ssize_t r = read(fd, buffer, sizeof buffer);
        if (r <= 0)
            break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

// A WebSocket on one end of a local socket pair, with the test playing the browser on the other
// end, fds[1]. It sends raw frames there and reads the raw answer, so both directions are checked
// byte by byte.
class WebSocketStream : public ::testing::Test {
protected:
    void SetUp() override {
        Socket::setClosePauseMillis(100);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        plain = std::make_unique<Socket>(fds[0]);
        frames = std::make_unique<WebSocket>(plain.get());
    }
    void TearDown() override {
        // The WebSocket was built on a bare pointer to the plain socket, so it has to go first.
        frames.reset();
        close(fds[1]);
        plain.reset();
        // The pause is set for the class and not for one socket, so it would otherwise carry over
        // into later tests in the same process.
        Socket::setClosePauseMillis(10000);
    }
    void send(const std::string& bytes) {
        // A failed ASSERT leaves just this helper, not the test that called it.
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    InputStream* in() { return frames->getInputStream(); }

    int fds[2] = {-1, -1};
    std::unique_ptr<Socket> plain;
    std::unique_ptr<WebSocket> frames;
};

TEST_F(WebSocketStream, LinesAndBytesAcrossFramesPingsAnswered) {
    // A ping alone makes nothing readable: a waiting job must not block on readLine.
    send(masked(9, "are you there"));
    EXPECT_FALSE(in()->waitForInput(200));
    // Asking for input is enough to get the ping answered, with no read by the session. 0x8A is
    // FIN with opcode 10, and 0x0D is the 13 bytes of text sent back.
    EXPECT_EQ(readPeer(fds[1], 15), std::string("\x8a\x0d", 2) + "are you there");

    // The first frame holds a command line and the first two bytes of a file, the second the other
    // three, and a new message the next command. The session must see one continuous stream.
    send(masked(2, "putFile a 5 644 0\nab", false) + masked(0, "cde") + masked(1, "noop\n"));
    EXPECT_TRUE(in()->waitForInput(1000));
    char line[1024];
    // Must stop at the newline and leave "ab" for read().
    ASSERT_NE(in()->readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "putFile a 5 644 0");
    char data[5];
    int got = 0;
    // A read may return less than asked, here because the five bytes come from two frames. The
    // assertion on n keeps the loop from running forever at the end of the input.
    while (got < 5) {
        int n = in()->read(data + got, 5 - got);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_EQ(std::string(data, 5), "abcde");
    ASSERT_NE(in()->readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "noop");

    // Server writes are binary frames, whatever bytes they hold.
    EXPECT_EQ(frames->write("OK \xe9\n", 5), 5);
    EXPECT_EQ(readPeer(fds[1], 7), std::string("\x82\x05OK \xe9\n", 7));
}

TEST_F(WebSocketStream, CloseAndProtocolErrorEndTheInput) {
    struct Case {
        const char* name;
        std::string bytes;
        // The client's code 1000 (0x03E8) is sent back. A protocol error gives 1002 (0x03EA) with
        // the reason as text: 2 + 14 bytes, hence the length 0x10.
        std::string closeFrame;
    } cases[] = {
        {"client closes", masked(8, std::string("\x03\xe8", 2)),
         std::string("\x88\x02\x03\xe8", 4)},
        {"unmasked frame", std::string("\x81\x02hi", 4),
         std::string("\x88\x10\x03\xea", 4) + "unmasked frame"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an unused connection. The framework has called SetUp once already, so
        // that one is taken down first.
        TearDown();
        SetUp();
        send(c.bytes);
        // The end of the input counts as input, so a waiting session wakes up and learns of the
        // end from readLine's null.
        EXPECT_TRUE(in()->waitForInput(1000));
        char line[64];
        EXPECT_EQ(in()->readLine(line, sizeof line), nullptr);
        EXPECT_EQ(readPeer(fds[1], c.closeFrame.size()), c.closeFrame);
        // One close frame only, also when the session ends afterwards.
        frames.reset();
        EXPECT_EQ(readPeer(fds[1], 1, 200), "");
    }
}

} // namespace
