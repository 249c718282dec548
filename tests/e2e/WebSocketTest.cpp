// The browser's command session: a WebSocket on the server's port, carrying the same
// lines and upload bytes as a "QVBP" connection, only for pages of the server itself.
#include "support/DaemonFixture.h"
#include "support/Drives.h"
#include "support/IsoTree.h"
#include "support/LineClient.h"
#include "support/WebSocketClient.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/socket.h>

namespace {

// Each test sets its options and drives before start(), then opens connections through connect()
// and checks them in the order the protocol produces them: handshake status, greeting, command
// replies, close code. The Origin header passed to connect() decides whether a session begins at
// all, and ownOrigin() builds the one matching the daemon's address and port.
class WebSocketSession : public DaemonFixture {
protected:
    std::string ownOrigin() const { return "http://127.0.0.1:" + std::to_string(sandbox.port()); }
    std::unique_ptr<WebSocketClient> connect(const std::string& origin) {
        return std::make_unique<WebSocketClient>(sandbox.port(), origin, std::chrono::seconds(60));
    }
};

TEST_F(WebSocketSession, AWholeJobOverFramesBurnsAndVerifies) {
    sandbox.set("ejectOnReservation", "false");
    Drives drives(sandbox.drives().dir());
    drives.insertBlank("cd", "CD-R");
    start();
    auto client = connect(ownOrigin());
    ASSERT_EQ(client->status(), 101) << client->handshake();
    // The accept value is derived from the key in the client's request, so this fixed text matches
    // only while WebSocketClient sends the same key each time.
    EXPECT_NE(client->handshake().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
              std::string::npos);
    // The greeting of a command session, and no answer to an entry line's end.
    ASSERT_EQ(client->greeting().final, "OK connected");
    EXPECT_FALSE(client->greeting().lines.empty());
    EXPECT_EQ(client->command("setProtocol 5").final, "OK ");
    EXPECT_EQ(client->command("user noID tester").final, "OK ");
    EXPECT_EQ(client->command("newSession").final, "OK ");
    EXPECT_EQ(client->command("setRockRidge").final, "OK ");
    EXPECT_EQ(client->command("setVerify").final, "OK ");
    EXPECT_EQ(client->command("mkdir top 755 1000").final, "OK directory created");

    std::string big(200000, '\0');
    // The bytes start 0, 16, 32, 49 and run through all 256 values every 2048 bytes. Zeros and
    // newlines are among them, so the server has to count the upload's bytes and cannot look for a
    // line end.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>((i * 131) >> 3);
    std::map<std::string, std::string> tree = {{"top/small.txt", "small\n"}, {"top/big.bin", big}};
    // A file's line and its bytes as the page sends them: the line in a frame of its
    // own, the bytes in pieces, a ping among them.
    client->sendRaw("putFile top/big.bin " + std::to_string(big.size()) + " 644 1000\n");
    // 200000 bytes make three pieces of 65536 and one of 3392. A payload of 65536 is one more than
    // a 16-bit frame length can express.
    for (size_t at = 0; at < big.size(); at += 65536) {
        client->sendRaw(big.substr(at, 65536));
        // Opcode 9 is a ping. Its payload must come back in a pong and must not count towards the
        // 200000 bytes of the file.
        client->sendFrame(9, "keep");
    }
    EXPECT_EQ(client->readReply().final, "OK file stored");
    EXPECT_EQ(client->lastPong(), "keep");
    // Here the line and its six bytes go out in one call, so the server must split them at the
    // first newline.
    client->sendRaw("putFile top/small.txt 6 644 1000\nsmall\n");
    EXPECT_EQ(client->readReply().final, "OK file stored");

    Reply burnt = client->command("burnSession");
    ASSERT_EQ(burnt.final, "OK cdrecord success");
    EXPECT_TRUE(burnt.hasLine("HINT verifying"));
    // Reads the disc file independently of the daemon's own verification, comparing names and
    // contents with what was sent.
    EXPECT_EQ(readTree(drives.device("cd")), fingerprint(tree));
    EXPECT_EQ(client->command("quit").final, "OK ");
    EXPECT_TRUE(client->closedByServer());
    EXPECT_EQ(client->serverCloseCode(), 1000);
}

TEST_F(WebSocketSession, OnlyTheServersOwnPagesGetASession) {
    start();
    std::string port = std::to_string(sandbox.port());
    // An origin includes its port, so the same host on port 1 is foreign. Browsers send Origin
    // with every WebSocket handshake, so a request lacking it comes from another kind of program.
    struct Case {
        const char* name;
        std::string origin;
        int status;
    } cases[] = {
        {"own page", "http://127.0.0.1:" + port, 101},
        {"a program without Origin", "", 101},
        {"another site", "http://evil.example", 403},
        {"another port of the host", "http://127.0.0.1:1", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect(c.origin);
        EXPECT_EQ(client->status(), c.status) << client->handshake();
        if (c.status == 101) {
            EXPECT_EQ(client->greeting().final, "OK connected");
        } else {
            // A refusal is told in the HTTP answer to the handshake, and no greeting follows.
            EXPECT_NE(client->handshake().find("the page is not from this server"),
                      std::string::npos);
            EXPECT_EQ(client->greeting().final, "");
        }
    }
    EXPECT_TRUE(daemon->waitForText("WebSocket refused: the page is not from this server"));
}

TEST_F(WebSocketSession, CountsAgainstTheConnectionLimit) {
    sandbox.set("maxOpenConnections", "1");
    start();
    // This client must stay in scope to the end, as it holds the only slot; waiting for its
    // greeting ensures it is counted before the others connect.
    auto first = connect(ownOrigin());
    ASSERT_EQ(first->greeting().final, "OK connected");
    auto second = connect(ownOrigin());
    EXPECT_EQ(second->greeting().final, "ERR 1 users (the maximum) are already connected");
    LineClient plain(sandbox.port());
    EXPECT_EQ(plain.greeting().final, "ERR 1 users (the maximum) are already connected");
}

TEST_F(WebSocketSession, AFaultyFrameEndsTheSessionWithAProtocolError) {
    start();
    auto client = connect(ownOrigin());
    ASSERT_EQ(client->greeting().final, "OK connected");
    // Client frames must be masked. The valid text frame sent first shows that the session works,
    // so the close with 1002 (protocol error) is due to this one.
    std::string unmasked = WebSocketClient::frame(2, "noop\n", true, false);
    client->sendFrame(1, "noop\n");
    EXPECT_EQ(client->readReply().final, "OK ");
    ::send(client->descriptor(), unmasked.data(), unmasked.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(client->closedByServer());
    EXPECT_EQ(client->serverCloseCode(), 1002);
}

} // namespace
