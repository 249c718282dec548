// Peers that send nothing, send too slowly or go away must not hold the daemon's
// threads, its connection places or its CPU.
#include "support/DaemonProcess.h"
#include "support/HttpClient.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// True when the server ended the connection (end of input or reset).
bool endedByServer(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            return true;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// Waits until the server has ended the connection; false when it is still open at the end.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) > 0 &&
            endedByServer(fd))
            return true;
    }
    return false;
}

// How many of the connections the server ends within the time.
int countClosedWithin(const std::vector<int>& fds, std::chrono::milliseconds limit) {
    std::vector<bool> closed(fds.size(), false);
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        std::vector<struct pollfd> polls;
        for (size_t i = 0; i < fds.size(); i++)
            if (!closed[i])
                polls.push_back({fds[i], POLLIN, 0});
        if (polls.empty())
            break;
        if (poll(polls.data(), polls.size(), 100) <= 0)
            continue;
        for (size_t i = 0; i < fds.size(); i++)
            if (!closed[i] && endedByServer(fds[i]))
                closed[i] = true;
    }
    int n = 0;
    for (bool c : closed)
        n += c ? 1 : 0;
    return n;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

using Settings = std::map<std::string, std::string>;

class Daemon {
public:
    explicit Daemon(const Settings& settings) {
        for (const auto& [key, value] : settings)
            sandbox.set(key, value);
        sandbox.writeConfig();
        process = std::make_unique<DaemonProcess>(sandbox);
        process->start();
    }
    Sandbox sandbox;
    std::unique_ptr<DaemonProcess> process;
};

} // namespace

TEST(SilentPeers, AnIdleCommandSessionIsClosedWhileABusyOneStays) {
    Daemon d(Settings{{"maxIdleSeconds", "2"}});
    auto begin = Clock::now();
    LineClient idle(d.sandbox.port());
    LineClient busy(d.sandbox.port());
    ASSERT_EQ(idle.greeting().final, "OK connected");
    bool idleClosed = false;
    // The busy client sends a command about every 300 ms, the idle one nothing.
    while (!idleClosed && Clock::now() - begin < 15s) {
        ASSERT_EQ(busy.command("noop").final, "OK ");
        idleClosed = closedWithin(idle.descriptor(), 300ms);
    }
    ASSERT_TRUE(idleClosed);
    EXPECT_GE(Clock::now() - begin, 1500ms);
    EXPECT_EQ(busy.command("noop").final, "OK ");
    EXPECT_TRUE(d.process->waitForText("Server::readCommand: idle too long, the session ends"));
}

// The idle limit also holds within a command: a client that stops in the middle of a
// line or of an upload is closed, while one that keeps sending slowly is served.
TEST(SilentPeers, AClientThatStopsWithinACommandIsClosedASlowOneIsServed) {
    Daemon d(Settings{{"maxIdleSeconds", "2"}});
    struct Stop {
        const char* what;
        bool session;
        std::string bytes;
    };
    const Stop stops[] = {
        {"mid-line", false, "noo"},
        {"mid-upload", true, "putFile cut.bin 1000000 644 0\n" + std::string(5000, 'c')},
    };
    std::vector<std::unique_ptr<LineClient>> stopped;
    for (const Stop& stop : stops) {
        stopped.push_back(std::make_unique<LineClient>(d.sandbox.port()));
        ASSERT_EQ(stopped.back()->greeting().final, "OK connected") << stop.what;
        if (stop.session) {
            ASSERT_EQ(stopped.back()->command("newSession").final.rfind("OK", 0), 0u);
        }
        stopped.back()->sendRaw(stop.bytes);
    }
    LineClient slow(d.sandbox.port());
    ASSERT_EQ(slow.greeting().final, "OK connected");
    ASSERT_EQ(slow.command("newSession").final.rfind("OK", 0), 0u);
    auto begin = Clock::now();
    // 4000 bytes over about four seconds, never silent for a whole second.
    slow.sendRaw("putFile slow.bin 4000 644 0\n");
    for (int i = 0; i < 4; i++) {
        std::this_thread::sleep_for(900ms);
        slow.sendRaw(std::string(1000, 's'));
    }
    EXPECT_EQ(slow.readReply().final, "OK file stored");
    for (size_t i = 0; i < stopped.size(); i++)
        EXPECT_TRUE(closedWithin(stopped[i]->descriptor(), 15s)) << stops[i].what;
    EXPECT_GE(Clock::now() - begin, 1500ms);
    EXPECT_EQ(slow.command("noop").final, "OK ");
}

// One 30-second wait covers all three: a partial browser request and a client that asked
// for SSL and then sends no handshake are cut off, while a command session entered
// through "QVBP" is free of that limit (and of the idle one with 0).
TEST(SilentPeers, APartialBrowserRequestIsCutOffAfterThirtySeconds) {
    Daemon d(Settings{{"maxIdleSeconds", "0"}});
    int browser = LineClient::connectTo(d.sandbox.port());
    ASSERT_GE(browser, 0);
    // Not even the request line is complete.
    const std::string partial = "GET /status.ht";
    ASSERT_EQ(send(browser, partial.data(), partial.size(), 0),
              static_cast<ssize_t>(partial.size()));
    int secure = LineClient::connectTo(d.sandbox.port());
    ASSERT_GE(secure, 0);
    const std::string entry = "QVBPS\r\n";
    ASSERT_EQ(send(secure, entry.data(), entry.size(), 0), static_cast<ssize_t>(entry.size()));
    LineClient session(d.sandbox.port());
    ASSERT_EQ(session.greeting().final, "OK connected");
    auto begin = Clock::now();
    EXPECT_TRUE(closedWithin(browser, 45s));
    EXPECT_GE(Clock::now() - begin, 25s);
    // The "SSL: " line came, then nothing more until the handshake was given up.
    EXPECT_TRUE(closedWithin(secure, 15s));
    EXPECT_GE(Clock::now() - begin, 25s);
    close(browser);
    close(secure);
    EXPECT_EQ(session.command("noop").final, "OK ");
}

TEST(SilentPeers, ConnectionsNotYetSessionsAreBoundedInNumber) {
    // With maxOpenConnections 1, 64 connections may wait for their decision at once
    // (for the real sniff wait, so that none becomes a session meanwhile).
    Daemon d(Settings{{"maxOpenConnections", "1"}, {"sniffMilliseconds", ""}});
    std::vector<int> fds;
    auto begin = Clock::now();
    for (int i = 0; i < 70; i++) {
        int fd = LineClient::connectTo(d.sandbox.port());
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // A burst of clients is taken without the kernel dropping handshakes.
    EXPECT_LT(Clock::now() - begin, 3s);
    // The refused ones are closed at once, the others wait for their first byte.
    int closed = countClosedWithin(fds, 3s);
    EXPECT_GE(closed, 6);
    EXPECT_LE(closed, 7);
    EXPECT_TRUE(d.process->waitForText("too many connections are not yet sessions"));
    for (int fd : fds)
        close(fd);
    EXPECT_TRUE(waitFor(
        [&] {
            LineClient late(d.sandbox.port());
            return late.greeting().final == "OK connected";
        },
        30s));
}

// Reads what the server sends until it ends the connection or `limit` passes.
std::string readUntilEnd(int fd, std::chrono::milliseconds limit) {
    std::string text;
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

int sendAll(int fd, const std::string& text) {
    return static_cast<int>(send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

// Browsers that have their answer leave the pool at once, even while they keep their
// end open; half-sent requests fill only the browsers' pool, so that clients still get
// their sessions, and a browser beyond the pool is told "503" instead of being reset.
TEST(Browsers, AnsweredOnesLeaveThePoolAndOnesBeyondItAreAnswered503) {
    Daemon d(Settings{{"maxOpenConnections", "1"}});
    std::vector<int> answered;
    for (int i = 0; i < 90; i++) {
        int fd = LineClient::connectTo(d.sandbox.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /status.json HTTP/1.0\r\n\r\n");
        std::string answer = readUntilEnd(fd, 10s);
        EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << i << ": " << answer.substr(0, 80);
        // Never closed from this side.
        answered.push_back(fd);
    }
    for (int fd : answered)
        close(fd);

    std::vector<int> halfSent;
    for (int i = 0; i < 70; i++) {
        int fd = LineClient::connectTo(d.sandbox.port());
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /status.html HTTP/1.0\r\nHost: x\r\n");
        halfSent.push_back(fd);
    }
    // Those beyond the 64 places are answered at once.
    EXPECT_TRUE(d.process->waitForText("too many browser connections, answered 503"));
    int fd = LineClient::connectTo(d.sandbox.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /status.html HTTP/1.0\r\n\r\n");
    std::string answer = readUntilEnd(fd, 10s);
    EXPECT_EQ(answer.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << answer;
    close(fd);
    // Clients still get their sessions, silent ones and those entering with "QVBP".
    // The one place (maxOpenConnections=1) is free again once the server has seen the
    // previous client go, which may take it a moment after the close.
    for (LineClient::Entry entry : {LineClient::Entry::silent, LineClient::Entry::qvbp}) {
        std::string greeting;
        EXPECT_TRUE(waitFor([&] {
            LineClient client(d.sandbox.port(), entry);
            greeting = client.greeting().final;
            return greeting == "OK connected";
        })) << greeting;
    }
    for (int h : halfSent)
        close(h);
    EXPECT_TRUE(waitFor([&] {
        return httpRequest(d.sandbox.port(), "GET /status.json HTTP/1.0\r\n\r\n").status == 200;
    }));
}

// A connection that has not logged in keeps its place for loginIdleSeconds only; one
// that logged in (or began anonymous work) keeps it for maxIdleSeconds.
TEST(SilentPeers, OnlyIdentifiedSessionsKeepTheLongIdleLimit) {
    Daemon d(Settings{{"maxIdleSeconds", "3600"}, {"loginIdleSeconds", "1"}});
    auto begin = Clock::now();
    LineClient silent(d.sandbox.port());
    LineClient working(d.sandbox.port());
    ASSERT_EQ(silent.greeting().final, "OK connected");
    ASSERT_EQ(working.greeting().final, "OK connected");
    ASSERT_EQ(working.command("newSession").final.rfind("OK", 0), 0u);
    EXPECT_TRUE(closedWithin(silent.descriptor(), 10s));
    EXPECT_GE(Clock::now() - begin, 900ms);
    // Twice the short limit later the working one is still served.
    EXPECT_FALSE(closedWithin(working.descriptor(), 2500ms));
    EXPECT_EQ(working.command("noop").final, "OK ");
}

// Without memory for a thread's stack the accept loop closes the connection at once
// and goes on accepting; before, every such connection held it for ten seconds.
TEST(SilentPeers, AConnectionWithoutAThreadIsClosedAtOnce) {
    Daemon d(Settings{});
    pid_t pid = d.process->pid();
    auto addressSpace = [&] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmSize:", 0) == 0)
                return std::stoull(line.substr(7)) * 1024;
        return 0ull;
    };
    struct rlimit saved {};
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = addressSpace() + 4 * 1024 * 1024;
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, &low, nullptr), 0);
    std::vector<int> fds;
    for (int i = 0; i < 20; i++) {
        int fd = LineClient::connectTo(d.sandbox.port());
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    // A few may still find a cached stack; the rest are closed within moments.
    int closed = countClosedWithin(fds, 3s);
    ASSERT_EQ(prlimit(pid, RLIMIT_AS, &saved, nullptr), 0);
    EXPECT_GE(closed, 10);
    EXPECT_TRUE(d.process->waitForText("QVBserver: cannot start a connection thread"));
    for (int fd : fds)
        close(fd);
    ASSERT_TRUE(d.process->running());
    EXPECT_TRUE(waitFor(
        [&] {
            LineClient late(d.sandbox.port());
            return late.greeting().final == "OK connected";
        },
        30s));
}

TEST(GonePeer, PipelinedCommandsStopWhenTheRepliesCannotBeDelivered) {
    Daemon d(Settings{});
    std::string dir = d.sandbox.path("export/big");
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 2000; i++)
        std::ofstream(dir + "/file" + std::to_string(i)) << i;
    int fd = LineClient::connectTo(d.sandbox.port());
    ASSERT_GE(fd, 0);
    std::string lines = "QVBP\r\n";
    for (int i = 0; i < 400; i++)
        lines += "list big\n";
    ASSERT_EQ(send(fd, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
    // Wait until the first listing is on its way, then leave without reading it.
    struct pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 15000), 1);
    close(fd);
    ASSERT_TRUE(d.process->waitForText("Server::~Server terminated", 30s));
    EXPECT_TRUE(d.process->waitForText("Server::run: the client is gone, the session ends"));
    EXPECT_LT(occurrences(d.process->output(), "command: <list big>"), 20);
}
