/*
 * Checks the listening and connected socket classes over real loopback TCP connections and, where
 * no port is needed, over local socket pairs. The fixture connects a plain client descriptor and
 * then accepts it, so a test can drive one end with raw system calls and the other through the
 * class. Closing the accepted end waits for its peer, so the tests depend on which end closes
 * first. Failures arrive as exception pointers whose text is compared word for word.
 */
#include "foundation/Socket.h"
#include "NetTestSupport.h"
#include "foundation/Exception.h"
#include "foundation/ServerSocket.h"
#include "support/Thrown.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// A listening socket on a free port with one accepted connection and its client end.
struct Connection : testing::Test {
    ServerSocket server{0};
    int client = -1;
    std::unique_ptr<Socket> accepted;

    void SetUp() override {
        // The connect completes in the kernel's queue of the listening socket before accept() is
        // called, so one thread can play both ends.
        client = connectLoopback(server.getPort());
        accepted.reset(server.accept());
    }
    void TearDown() override {
        // The client end closes first, so that the accepted socket's closing drain meets the end
        // of input instead of waiting for a silent peer.
        if (client >= 0)
            close(client);
        client = -1;
        accepted.reset();
        // The pause belongs to the class, not to one socket, so a value shortened by one test
        // would otherwise reach the following ones.
        Socket::setClosePauseMillis(10000);
    }
};

TEST(ServerSocketBind, GivesUpWithTheMessageWhileThePortIsHeld) {
    ServerSocket holder(0);
    int port = holder.getPort();
    ASSERT_GT(port, 0);
    auto started = std::chrono::steady_clock::now();
    try {
        // Three attempts with 20 ms between them: 2 x 20 gives the 40 ms checked below as the
        // shortest possible time.
        ServerSocket second(port, 3, 20);
        FAIL() << "bound a port that is in use";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "cannot bind socket to port " + std::to_string(port));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms)
        << "two pauses between three attempts";
}

TEST(ServerSocketBind, RetriesUntilThePortIsFree) {
    auto holder = std::make_unique<ServerSocket>(0);
    int port = holder->getPort();
    // The port stays held for about 100 ms, while 500 attempts at 10 ms leave the second socket
    // some five seconds to get it.
    std::thread release([&holder] {
        std::this_thread::sleep_for(100ms);
        holder.reset();
    });
    std::unique_ptr<ServerSocket> second;
    try {
        second = std::make_unique<ServerSocket>(port, 500, 10);
    } catch (Exception* e) {
        ADD_FAILURE() << messageOf(e);
    }
    // The join comes before the assertion that may leave the test, because destroying a thread
    // that is still joinable ends the process. For the same reason the exception above is caught
    // here.
    release.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getPort(), port);
}

TEST(ServerSocketAccept, FailureNamesThePort) {
    ServerSocket server(0);
    // On Linux, shutting a listening socket for reading makes accept() fail at once instead of
    // blocking for a client.
    ASSERT_EQ(shutdown(server.getFd(), SHUT_RD), 0);
    try {
        delete server.accept();
        FAIL() << "accept succeeded on a shut listening socket";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "accept() failed on port " + std::to_string(server.getPort()));
    }
}

TEST_F(Connection, PeerNameIsTheLoopbackAddress) {
    EXPECT_STREQ(accepted->peerName().cString(), "127.0.0.1");
    EXPECT_STREQ(accepted->peerName().cString(), "127.0.0.1");
}

TEST_F(Connection, ReadersAndWriteWorkOnTheConnection) {
    const char hello[] = "hello\nrest";
    // The array holds 11 bytes with its terminating zero; only the 10 characters of the text are
    // sent.
    ASSERT_EQ(::write(client, hello, sizeof hello - 1), static_cast<ssize_t>(sizeof hello - 1));
    ASSERT_TRUE(accepted->getInputStream()->waitForInput(5000));
    char line[32];
    ASSERT_NE(accepted->getInputStream()->readLine(line, sizeof line), nullptr);
    // The newline ends the line but is not handed out with it.
    EXPECT_STREQ(line, "hello");
    EXPECT_EQ(accepted->write("OK\n", 3), 3);
    // Three bytes are read into four, so the zero left at the end terminates the reply.
    char reply[4] = {};
    EXPECT_EQ(::read(client, reply, 3), 3);
    EXPECT_STREQ(reply, "OK\n");
}

TEST_F(Connection, CloseDeliversEverythingDespiteUnreadInput) {
    // Input the server never reads: a plain close() would reset the connection and
    // throw away what the client has not read yet.
    std::string unread(100000, 'u');
    ASSERT_EQ(::write(client, unread.data(), unread.size()), static_cast<ssize_t>(unread.size()));
    std::string sent(2 * 1024 * 1024, '\0');
    // Steps of 7 pass through all 256 byte values before repeating, so a lost or shifted piece is
    // likely to show in the comparison.
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<char>(i * 7);
    // Two megabytes may block the writer until the client reads, and the close then waits for the
    // client, so the server side needs its own thread.
    std::thread serverSide([this, &sent] {
        accepted->write(sent.data(), static_cast<int>(sent.size()));
        accepted.reset();
    });
    std::string received;
    bool reset = false;
    EXPECT_TRUE(readUntilEnd(client, received, 20s, &reset));
    EXPECT_FALSE(reset);
    close(client); // lets the closing drain see the end
    client = -1;
    serverSide.join();
    EXPECT_EQ(received.size(), sent.size());
    // Compared as a plain condition, so that a failure does not print two megabytes twice.
    EXPECT_TRUE(received == sent);
}

TEST_F(Connection, CloseWaitsOnlyForAPauseOfASilentPeer) {
    Socket::setClosePauseMillis(100);
    auto started = std::chrono::steady_clock::now();
    accepted.reset();
    // The client stays open and silent. The limit lies well above the 100 ms pause and below the
    // 10 seconds that TearDown sets, so an ignored setting would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    std::string received;
    EXPECT_TRUE(readUntilEnd(client, received, 5s)) << "the client sees the end";
}

TEST(SocketWrite, StopsWithoutSignalWhenThePeerIsGone) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    Socket socket(pair[0]);
    // Writing to a closed peer raises SIGPIPE by default, which would kill the test process; a
    // result of 0 reports it instead.
    EXPECT_EQ(socket.write("data", 4), 0);
    EXPECT_STREQ(socket.peerName().cString(), "unknown");
}

TEST(SocketRelease, ReleasedDescriptorStaysOpen) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    auto socket = std::make_unique<Socket>(pair[0]);
    EXPECT_EQ(socket->releaseFd(), pair[0]);
    EXPECT_EQ(socket->getFd(), -1);
    socket.reset();
    // F_GETFD fails on a closed descriptor and changes nothing on an open one, so it shows that
    // the destructor left this one alone.
    EXPECT_NE(fcntl(pair[0], F_GETFD), -1);
    close(pair[0]);
    close(pair[1]);
}

} // namespace
