// Lines read while a job waits: the cancel filter, the cancel poll, the wait
// in a queue and the drive prefix of numbered lines.
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "support/TestInstallation.h"
#include "support/Thrown.h"
#include "writers/HeldDrive.h"
#include "writers/Queue.h"
#include "writers/WriterStatus.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The session with its protected state in reach of the tests.
class WaitingSession : public Server {
public:
    explicit WaitingSession(Socket* s) : Server(s) {}
    BurnOptions& opts() { return options; }
    bool pending() const { return pendingLine; }
    std::string pendingText() const { return line; }
    bool isOffline() const { return offline; }
};

// A session on one end of a socket pair; the test is the client on the other.
class CancelTest : public ::testing::Test {
protected:
    void SetUp() override {
        installation.configure();
        Socket::setClosePauseMillis(100);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        client = fds[1];
        socket = std::make_unique<Socket>(fds[0]);
        session = std::make_unique<WaitingSession>(socket.get());
    }
    void TearDown() override {
        releaseDrives();
        held.reset();
        session.reset();
        if (client >= 0)
            close(client);
        socket.reset();
    }
    void send(const std::string& text) {
        ASSERT_EQ(write(client, text.data(), text.size()), (ssize_t)text.size());
    }
    void endInput() { shutdown(client, SHUT_WR); }
    // The next line the session sent, "" after a second without one.
    std::string received() {
        std::string text;
        char c;
        pollfd p{client, POLLIN, 0};
        while (poll(&p, 1, 1000) == 1 && read(client, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }
    void holdDrive(int i) {
        held = std::make_unique<HeldDrive>(i);
        writerStatus[i].ownerThread = Thread::currentThread();
        writerStatus[i].state = writerReserved;
    }
    static void releaseDrives() {
        for (int i = 0; i < maxWriters; i++) {
            writerStatus[i].state = writerIdle;
            writerStatus[i].ownerThread = nullptr;
            writerStatus[i].medium.reset();
        }
    }
    static std::string failure(const std::function<void()>& action) {
        return thrownMessage(action);
    }

    TestInstallation installation{"qvbcancel"};
    int client = -1;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<WaitingSession> session;
    // The drive the waiting job holds; null while it waits for its turn.
    std::unique_ptr<HeldDrive> held;
};

} // namespace

TEST_F(CancelTest, LinesDuringAWaitCancelOrAnswer) {
    struct Case {
        const char* line;
        bool holdsDrive;
        bool cancels;
        bool staysPending;
    } cases[] = {
        {"cancel", true, true, true},
        {"noop", false, true, true},
        {"", true, true, true},
        {"W25 cancel", true, true, true},
        {"setAcceptEmptyCD", true, false, false},
        {"W0 setAcceptWithoutUserID", true, false, false},
        {"setBurnOffline", false, false, true},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        if (c.holdsDrive)
            holdDrive(0);
        session->opts().rejectEmptyCD = true;
        session->opts().rejectWithoutUserID = true;
        send(std::string(c.line) + "\r\n");
        EXPECT_EQ(session->filterCancel(held.get(), true), c.cancels) << c.line;
        EXPECT_EQ(session->pending(), c.staysPending) << c.line;
        if (c.staysPending) {
            EXPECT_EQ(session->pendingText(), c.line);
        }
    }
    // The last case: offline from now on, and the job burns without the client.
    EXPECT_TRUE(session->isOffline());
    EXPECT_TRUE(session->opts().burnOffline);
}

TEST_F(CancelTest, AcceptAnswersSetTheirOptions) {
    holdDrive(0);
    writerStatus[0].medium.mediumType.assign("DVD+RW");
    session->opts().rejectEmptyCD = true;
    session->opts().rejectWithoutUserID = true;
    std::string key40(40, 'k');
    send("setAcceptEmptyCD\nW0 setAcceptWithoutUserID\nsetAcceptMedium\nsetAcceptKey2\n");
    for (int i = 0; i < 4; i++)
        EXPECT_FALSE(session->filterCancel(held.get(), true));
    EXPECT_FALSE(session->opts().rejectEmptyCD);
    EXPECT_FALSE(session->opts().rejectWithoutUserID);
    EXPECT_STREQ(session->opts().medium.cString(), "DVD+RW");
    EXPECT_STREQ(session->opts().acceptKey.cString(), "default");
    send("SETACCEPTKEY " + key40 + "\n");
    EXPECT_FALSE(session->filterCancel(held.get(), true));
    EXPECT_EQ(session->opts().acceptKey.cString(), key40.substr(0, 32));
    EXPECT_FALSE(session->pending());
}

TEST_F(CancelTest, LinesForOtherDrivesAreHandedOver) {
    holdDrive(0);
    send("W1 setAcceptMedium\n");
    EXPECT_FALSE(session->filterCancel(held.get(), true));
    EXPECT_FALSE(session->pending());
    String forwarded;
    ASSERT_TRUE(writerStatus[1].medium.takeForwardedLine(forwarded));
    EXPECT_STREQ(forwarded.cString(), "W1 setAcceptMedium");

    // The drive's own thread finds a forwarded line without input from the client.
    session->opts().rejectEmptyCD = true;
    writerStatus[0].medium.setForwardedLine("W0 setAcceptEmptyCD");
    EXPECT_FALSE(session->filterCancel(held.get(), false));
    EXPECT_FALSE(session->opts().rejectEmptyCD);
    writerStatus[0].medium.setForwardedLine("W0 cancel");
    EXPECT_TRUE(session->filterCancel(held.get(), false));
    EXPECT_FALSE(session->pending());
    // Nothing forwarded and no input: nothing to do.
    EXPECT_FALSE(session->filterCancel(held.get(), false));
}

TEST_F(CancelTest, FailuresEndTheWaitingJob) {
    send("setAcceptMedium\n");
    EXPECT_EQ(failure([&] { session->filterCancel(held.get(), true); }),
              "Internal error: Has no writer");
    // The line stays to run after the job; a new wait starts afresh.
    EXPECT_TRUE(session->pending());
    TearDown();
    SetUp();
    send("Wx cancel\n");
    EXPECT_EQ(failure([&] { session->filterCancel(held.get(), true); }), "invalid integer <x>");
}

TEST_F(CancelTest, ClientGoneCancels) {
    endInput();
    EXPECT_TRUE(session->filterCancel(held.get(), true));
}

TEST_F(CancelTest, CancelPollLooksAtSixCharacters) {
    EXPECT_FALSE(session->isCommandCancelled()); // nothing there, no waiting
    send("CANCELLED please\n");
    EXPECT_TRUE(session->isCommandCancelled());
    EXPECT_FALSE(session->pending());
    send("noop\n");
    EXPECT_FALSE(session->isCommandCancelled());
    EXPECT_TRUE(session->pending());
    EXPECT_EQ(session->pendingText(), "noop");
    // The pending line is kept until it has run.
    send("cancel\n");
    EXPECT_FALSE(session->isCommandCancelled());
    EXPECT_EQ(session->pendingText(), "noop");
}

TEST_F(CancelTest, WaitInAQueueReportsTheRankUntilItIsServed) {
    Queue queue;
    int ticket = session->getSessionNumber();
    queue.enqueue(-1);
    queue.enqueue(ticket);
    std::atomic<long long> removedAt{0};
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        removedAt = std::chrono::steady_clock::now().time_since_epoch().count();
        queue.remove(-1);
    });
    EXPECT_EQ(session->waitForService(&queue, 0, ticket), 0);
    auto servedAt = std::chrono::steady_clock::now().time_since_epoch();
    release.join();
    EXPECT_EQ(received(), "HINT rank 1");
    // The change wakes the waiter at once, not at its next look.
    EXPECT_LT(servedAt - std::chrono::steady_clock::duration(removedAt.load()),
              std::chrono::milliseconds(200));
    // Within the bound there is no wait and no line.
    EXPECT_EQ(session->waitForService(&queue, 0, ticket), 0);
}

TEST_F(CancelTest, WaitInAQueueEndsOnCancel) {
    Queue queue;
    int ticket = session->getSessionNumber();
    for (int t : {-1, -2, ticket})
        queue.enqueue(t);
    send("cancel\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(session->waitForService(&queue, 0, ticket), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(received(), "HINT rank 2");
    EXPECT_TRUE(session->pending());
}

TEST_F(CancelTest, NumberedLinesCarryTheHeldDrive) {
    session->opts().protocolVersion = 5;
    session->sendNumbered(199, new String("no drive"), 10);
    EXPECT_EQ(received(), "199 no drive");
    holdDrive(2);
    writerStatus[2].state = writerWriting;
    session->sendNumbered(199, new String("copy\nhidden"), 10, held.get());
    EXPECT_EQ(received(), "199 W2 copy");
    session->opts().protocolVersion = 4;
    session->sendNumbered(901, new String("old client"), 10, held.get());
    EXPECT_EQ(received(), "901 old client");
}
