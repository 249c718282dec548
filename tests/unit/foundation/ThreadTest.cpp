// What escapes a thread's run ends that thread alone.
#include "foundation/Thread.h"
#include "TestConfig.h"
#include "foundation/Exception.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// Atomic, because the destructors that count here run in the worker threads while the test polls
// the value.
std::atomic<int> ended{0};

class Throwing : public Thread {
public:
    explicit Throwing(int kind) : kind(kind) {}
    ~Throwing() override { ended++; }
    void run() override {
        // The five kinds cover two standard exceptions, the project's own exception pointer, a
        // plain text and an int.
        switch (kind) {
        case 0:
            throw std::bad_alloc();
        case 1:
            throw std::runtime_error("a foreign failure");
        case 2:
            throw new Exception("the system's own failure");
        case 3:
            throw "a bare text";
        default:
            throw 42;
        }
    }

private:
    int kind;
};

} // namespace

TEST(Thread, AnythingThrownFromRunIsLoggedAndEndsOnlyThatThread) {
    processtest::configureLog(5);
    // The capture starts before the threads do, so that their lines lie behind its offset.
    processtest::LogCapture log;
    ended = 0;
    // The test keeps no pointer, since a started object is deleted once its run has ended.
    for (int kind = 0; kind < 5; kind++)
        ASSERT_EQ((new Throwing(kind))->start(), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // There is nothing left to join, so the test polls the counter and gives up after ten seconds
    // rather than hang.
    while (ended.load() < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Every thread object was deleted after its run, and the process is still here.
    EXPECT_EQ(ended.load(), 5);
    std::string text = log.text();
    // The texts follow kinds 0 to 4; an int carries no message and is logged as unknown.
    for (const char* line : {"Exception: out of memory, the thread ends",
                             "Exception: a foreign failure", "Exception: the system's own failure",
                             "Catched: a bare text", "Exception: unknown, the thread ends"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}
