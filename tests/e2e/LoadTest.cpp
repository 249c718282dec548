// Many clients at once on loopback: uploads, idle connections, slow clients and the
// connection limit. Bounded so that the suite stays within seconds.
#include "support/DaemonProcess.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <atomic>
#include <barrier>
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

// A daemon with room for many connections; the test process may hold as many
// descriptors as the machine allows, and so may the daemon it starts.
using Settings = std::map<std::string, std::string>;

class LoadDaemon {
public:
    // The order matters: the raised descriptor limit is inherited by a child process, so it must
    // be set before start(), and the settings go into the sandbox before writeConfig() so that the
    // daemon reads them when it starts.
    explicit LoadDaemon(const Settings& settings) {
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        for (const auto& [key, value] : settings)
            sandbox.set(key, value);
        sandbox.writeConfig();
        process = std::make_unique<DaemonProcess>(sandbox);
        process->start();
    }
    int port() const { return sandbox.port(); }
    // Declared before process, so it is destroyed after it: the DaemonProcess built on this
    // sandbox goes first.
    Sandbox sandbox;
    std::unique_ptr<DaemonProcess> process;
};

// The bytes of client i's upload: different for every client and position.
std::string uploadOf(int client, size_t size) {
    std::string data(size, '\0');
    // The + 1 keeps client 0 from a zero seed. The arithmetic is unsigned, so the multiplications
    // wrap modulo 2^32 by definition and the same client always gives the same bytes. The check on
    // disk relies on this: it calls uploadOf again instead of keeping 500 uploads in memory.
    uint32_t x = 2654435761u * static_cast<uint32_t>(client + 1);
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after very short
        // periods.
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// A file that cannot be opened gives an empty string, which then simply fails the comparison with
// the expected upload.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(Load, FiveHundredClientsUploadAtOnceAndEveryByteIsStored) {
    constexpr int clients = 500;
    constexpr size_t size = 48 * 1024;
    LoadDaemon d(
        Settings{{"maxOpenConnections", "600"}, {"maxOpenSessions", "600"}, {"logLevel", "1"}});
    std::atomic<int> errors{0};
    // One slot per client: each thread writes its own element only, and the slots are read after
    // the joins, so no lock is needed.
    std::vector<std::string> failures(clients);
    // Every upload is checked on disk while its session is still open (anonymous
    // sessions are removed with their connection).
    std::barrier stored(clients + 1);
    // Both barriers expect 501 arrivals, the 500 clients and the main thread. The main thread
    // reads the spool between the two, while the clients wait at this one with their connections
    // open.
    std::barrier checked(clients + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            // These flags tell the catch block which barriers this thread has already reached.
            // Each thread must arrive exactly once at both, or the main thread and the other
            // clients would wait for ever.
            bool arrivedStored = false;
            bool arrivedChecked = false;
            try {
                LineClient client(d.port(), LineClient::Entry::qvbp, 60s);
                std::string data = uploadOf(i, size);
                Reply r = client.greeting();
                if (r.final == "OK connected")
                    r = client.command("newSession");
                if (r.ok()) {
                    // The command line announces 49152 bytes and the data follows directly after
                    // its newline, in the same send.
                    client.sendRaw("putFile data" + std::to_string(i) + ".bin " +
                                   std::to_string(size) + " 644 1700000000\n" + data);
                    r = client.readReply();
                }
                // r holds the reply of the last step that was reached, so a refused greeting or a
                // failed newSession is reported here with its own text.
                if (r.final != "OK file stored") {
                    failures[i] = r.final;
                    errors++;
                }
                // Set before waiting, so that an exception from a later step, such as quit, does
                // not lead to a second arrival.
                arrivedStored = true;
                stored.arrive_and_wait();
                arrivedChecked = true;
                checked.arrive_and_wait();
                client.command("quit");
            } catch (const std::exception& e) {
                failures[i] = e.what();
                errors++;
                if (!arrivedStored)
                    stored.arrive_and_wait();
                if (!arrivedChecked)
                    checked.arrive_and_wait();
            }
        });
    }
    // Passes once every client has its reply or has failed; the files can be read from here on.
    stored.arrive_and_wait();
    // Anonymous sessions are named by their connection: the file name tells the client.
    int intact = 0;
    std::vector<bool> seen(clients, false);
    for (const auto& file :
         std::filesystem::recursive_directory_iterator(d.sandbox.path("spool"))) {
        std::string name = file.path().filename().string();
        // The shortest name wanted is "data0.bin" with 9 characters; other spool files are passed
        // over.
        if (name.rfind("data", 0) != 0 || name.size() < 9 || !file.is_regular_file())
            continue;
        // The conversion stops at the dot: "data17.bin" gives 17.
        int i = std::stoi(name.substr(4));
        // The range is tested before seen[i] is read, and seen keeps a second file with the same
        // number from being counted twice.
        if (i >= 0 && i < clients && !seen[i] && readAll(file.path()) == uploadOf(i, size)) {
            seen[i] = true;
            intact++;
        }
    }
    // Lets the clients quit. This must stay after the scan, because quitting ends their sessions
    // and the files go with them.
    checked.arrive_and_wait();
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < clients; i++)
        EXPECT_EQ(failures[i], "") << "client " << i;
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(intact, clients);
    EXPECT_TRUE(d.process->running());
}

TEST(Load, AThousandIdleConnectionsAreHeldWhileOthersAreServed) {
    // The limit leaves 100 places beyond the 1000 idle connections, so the client served below is
    // not refused.
    LoadDaemon d(Settings{{"maxOpenConnections", "1100"}, {"logLevel", "1"}});
    std::vector<int> idle;
    for (int i = 0; i < 1000; i++) {
        int fd = LineClient::connectTo(d.port());
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    // The time covers connecting, the greeting and one command, but not the setting up of the idle
    // connections.
    auto begin = Clock::now();
    {
        LineClient client(d.port());
        EXPECT_EQ(client.greeting().final, "OK connected");
        EXPECT_EQ(client.command("noop").final, "OK ");
    }
    EXPECT_LT(Clock::now() - begin, 5s);
    // None of them was given up (they may have got their greeting meanwhile).
    int ended = 0;
    for (int fd : idle) {
        char buffer[4096];
        ssize_t n;
        // Greetings already received are read away first, without blocking, so that the last
        // result shows the state of the connection itself.
        while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        }
        // Zero means that the daemon closed the connection. EAGAIN or EWOULDBLOCK means that it is
        // open with nothing to read, which is what an idle client should see.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            ended++;
    }
    EXPECT_EQ(ended, 0);
    for (int fd : idle)
        close(fd);
    EXPECT_TRUE(d.process->running());
}

TEST(Load, SlowClientsDoNotDelayTheOthers) {
    // 100 slow and 20 fast clients make 120 connections, below the limit of 150, so a refusal
    // cannot be mistaken for a delay.
    LoadDaemon d(Settings{{"maxOpenConnections", "150"}, {"maxOpenSessions", "100"}});
    // 50 clients that each have sent half a command line and stay there.
    std::vector<std::unique_ptr<LineClient>> slow;
    for (int i = 0; i < 50; i++) {
        slow.push_back(std::make_unique<LineClient>(d.port()));
        ASSERT_EQ(slow.back()->greeting().final, "OK connected") << i;
        // There is no newline, so the daemon cannot yet take this as a command. The rest follows
        // at the end of the test.
        slow.back()->sendRaw("noo");
    }
    // 50 slow uploads that announced more than they send.
    for (int i = 0; i < 50; i++) {
        auto client = std::make_unique<LineClient>(d.port());
        ASSERT_EQ(client->command("newSession slow" + std::to_string(i)).final, "OK ") << i;
        // Only 1000 of the 1000000 announced bytes are sent, so the upload stays 999000 bytes
        // short.
        client->sendRaw("putFile big 1000000 644 0\n" + std::string(1000, 'x'));
        slow.push_back(std::move(client));
    }
    std::vector<std::thread> fast;
    std::atomic<long long> slowestMillis{0};
    std::atomic<int> answered{0};
    for (int i = 0; i < 20; i++) {
        fast.emplace_back([&] {
            LineClient client(d.port());
            for (int k = 0; k < 20; k++) {
                auto begin = Clock::now();
                if (client.command("noop").final == "OK ")
                    answered++;
                long long ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin)
                        .count();
                long long seen = slowestMillis.load();
                // Keeps the maximum over all threads without a lock. A failed exchange reloads
                // seen, so the loop ends when ms is stored or another thread has stored a value at
                // least as large.
                while (ms > seen && !slowestMillis.compare_exchange_weak(seen, ms)) {
                }
            }
        });
    }
    for (std::thread& t : fast)
        t.join();
    // 20 clients with 20 commands each.
    EXPECT_EQ(answered.load(), 400);
    EXPECT_LT(slowestMillis.load(), 2000);
    // The slow ones are still served when they go on.
    slow.front()->sendRaw("p\n");
    // "noo" and "p" together make the complete command noop.
    EXPECT_EQ(slow.front()->readReply().final, "OK ");
}

TEST(Load, TheConnectionLimitIsExactWhenClientsArriveAtOnce) {
    LoadDaemon d(Settings{{"maxOpenConnections", "20"}});
    constexpr int clients = 40;
    // Keeps the connections open until all greetings are counted. If an accepted client left
    // early, its place could go to a later one and more than 20 would be accepted.
    std::vector<std::unique_ptr<LineClient>> held(clients);
    std::vector<std::string> greetings(clients);
    // Only the clients meet here, so the main thread is not counted; it just joins them.
    std::barrier start(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                held[i] = std::make_unique<LineClient>(d.port());
                greetings[i] = held[i]->greeting().final;
            } catch (const std::exception& e) {
                // An exception text matches neither expected greeting, so it is reported as a
                // failure below.
                greetings[i] = e.what();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    int accepted = 0;
    int refused = 0;
    for (const std::string& g : greetings) {
        if (g == "OK connected")
            accepted++;
        else if (g == "ERR 20 users (the maximum) are already connected")
            refused++;
        else
            ADD_FAILURE() << g;
    }
    EXPECT_EQ(accepted, 20);
    EXPECT_EQ(refused, 20);
}
