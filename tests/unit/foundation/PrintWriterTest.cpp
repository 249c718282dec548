/*
 * Writes through PrintWriter into one end of a local socket pair and checks the timeout, complete
 * delivery, a vanished peer and closing. The tests differ in what they do with the other end:
 * leave it unread, drain it in a thread or close it. PrintWriter works on a duplicate of the
 * descriptor it is given, so the fixture still owns both ends and closes them in TearDown.
 */
#include "foundation/PrintWriter.h"
#include "NetTestSupport.h"
#include "foundation/Exception.h"
#include "support/Thrown.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

struct SocketPair : testing::Test {
    int fds[2] = {-1, -1};
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    void TearDown() override {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    void closePeer() {
        close(fds[1]);
        // Keeps TearDown from closing the number a second time.
        fds[1] = -1;
    }
};

TEST_F(SocketPair, TimesOutWhenThePeerStopsReading) {
    PrintWriter out(fds[0], 200);
    // 8 MiB are far more than the socket buffers take, so the write has to stall and run into its
    // limit of 200 milliseconds.
    std::string big(8 * 1024 * 1024, 'x');
    auto started = std::chrono::steady_clock::now();
    try {
        out.write(big.data(), 0, static_cast<int>(big.size()));
        FAIL() << "all written to a peer that reads nothing";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "timeout");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(SocketPair, WritesEverythingToAReadingPeer) {
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // A period of 251 does not divide any power of two, so a lost or swapped block of a usual
    // buffer size would change the data.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i % 251);
    std::string received;
    bool ended = false;
    std::thread peer([&] { ended = readUntilEnd(fds[1], received, 20s); });
    {
        PrintWriter out(fds[0], 5000);
        out.print("a");
        out.print(String("b"));
        out.print(StringBuffer("c"));
        // Starts at offset 5, so the peer has to see the data without its first five bytes.
        out.write(big.data(), 5, static_cast<int>(big.size()) - 5);
        out.flush();
    }
    // Ends the sending direction of the socket whatever descriptors still refer to it. It has to
    // come before join(), or the peer would wait for more until its 20 seconds are over.
    shutdown(fds[0], SHUT_WR);
    peer.join();
    EXPECT_TRUE(ended);
    // Compared as a plain condition, so a failure does not print 3 MiB of data.
    EXPECT_TRUE(received == "abc" + big.substr(5));
}

TEST_F(SocketPair, GonePeerEndsTheWriteQuietly) {
    closePeer();
    PrintWriter out(fds[0], 1000);
    out.print("nobody listens"); // no SIGPIPE, no exception
    SUCCEED();
}

TEST_F(SocketPair, CloseOnlyClosesTheDuplicate) {
    auto out = std::make_unique<PrintWriter>(fds[0]);
    int own = out->getFd();
    EXPECT_NE(own, fds[0]);
    out->close();
    // A second close has to do nothing, as the number may belong to somebody else by then.
    out->close();
    EXPECT_EQ(out->getFd(), -1);
    out->print("after close"); // reported in the log, must not wait or throw
    out.reset();
    // The original descriptor is still open, and the write below shows that the connection behind
    // it still works.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(::write(fds[0], "x", 1), 1);
}

TEST(PrintWriterOpen, DupFailureCarriesErrnoAndText) {
    try {
        // dup(-1) fails with EBADF, so the constructor itself has to throw.
        PrintWriter out(-1);
        FAIL() << "duplicated descriptor -1";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e),
                  "PrintWriter::PrintWriter: dup " + std::to_string(EBADF) + " " + strerror(EBADF));
    }
}

} // namespace
