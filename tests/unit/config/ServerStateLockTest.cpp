#include "config/ServerStateLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

// A reload must wait for a page that is being built, and a page that asks for a
// reload itself must not wait for its own hold.
TEST(ServerStateLock, ExclusiveWaitsForReadersOfOtherThreads) {
    std::promise<void> holding;
    std::promise<void> release;
    std::thread reader([&] {
        ServerStateLock::Reader reading;
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    std::atomic<bool> ran{false};
    std::thread reload([&] { ServerStateLock::exclusive([&] { ran = true; }); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran) << "the reload ran while a page read the state";
    release.set_value();
    reload.join();
    reader.join();
    EXPECT_TRUE(ran);
}

TEST(ServerStateLock, AReaderMayRunTheReloadItselfAndReadsOnAfterIt) {
    auto done = std::async(std::launch::async, [] {
        ServerStateLock::Reader outer;
        ServerStateLock::Reader inner;
        int runs = 0;
        ServerStateLock::exclusive([&] { runs++; });
        ServerStateLock::exclusive([&] { runs++; });
        return runs;
    });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "dead-locked on its own hold";
    EXPECT_EQ(done.get(), 2);
    // Every hold was given back: another thread gets the state exclusively at once.
    auto after = std::async(std::launch::async, [] { ServerStateLock::exclusive([] {}); });
    EXPECT_EQ(after.wait_for(10s), std::future_status::ready);
}

TEST(ServerStateLock, TheReaderIsHeldAgainAfterTheReload) {
    std::promise<void> reloaded;
    std::promise<void> release;
    std::thread page([&] {
        ServerStateLock::Reader reading;
        ServerStateLock::exclusive([] {});
        reloaded.set_value();
        release.get_future().wait();
    });
    reloaded.get_future().wait();
    std::atomic<bool> ran{false};
    std::thread reload([&] { ServerStateLock::exclusive([&] { ran = true; }); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran) << "the page's hold was not taken again after its reload";
    release.set_value();
    reload.join();
    page.join();
    EXPECT_TRUE(ran);
}

// A page that waits for the editor lock lets go of its hold meanwhile, so that an
// editor post holding that lock can reload.
TEST(ServerStateLock, APausedReaderLetsAReloadThrough) {
    ServerStateLock::Reader reading;
    {
        ServerStateLock::Pause pause;
        auto reload = std::async(std::launch::async, [] { ServerStateLock::exclusive([] {}); });
        EXPECT_EQ(reload.wait_for(10s), std::future_status::ready) << "the pause kept the hold";
    }
    std::atomic<bool> ran{false};
    std::thread reload([&] { ServerStateLock::exclusive([&] { ran = true; }); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran) << "the hold was not taken again after the pause";
    {
        ServerStateLock::Pause pause;
        reload.join();
    }
    EXPECT_TRUE(ran);
}
