// A reload asked for while client sessions exist waits for the last one to end.
#include "ReloadFixture.h"
#include "protocol/Server.h"
#include "support/DaemonProcess.h"

#include <filesystem>
#include <memory>
#include <thread>

TEST_F(ReloadTest, AReloadDuringSessionsRunsWhenTheLastOneEnds) {
    load();
    ASSERT_EQ(reload(), "");
    // The next reload would report this; it shows when the reload has run.
    std::string spool = sandbox.path("spool");
    std::filesystem::remove_all(spool);
    std::string missing = "spoolDir " + spool + " does not exist";

    auto first = std::make_unique<Server>(nullptr);
    auto second = std::make_unique<Server>(nullptr);
    Server::requestReload();
    EXPECT_EQ(errorText(), "");
    first.reset();
    EXPECT_EQ(errorText(), "");
    second.reset();
    EXPECT_EQ(errorText(), missing);

    // Without a session it runs at once, and only once.
    std::filesystem::create_directories(spool);
    Server::requestReload();
    EXPECT_EQ(errorText(), "");
    std::filesystem::remove_all(spool);
    { Server alone(nullptr); }
    EXPECT_EQ(errorText(), "");
}

// The reload that the last session's end starts runs on that session's thread; a
// session that arrives meanwhile must not use the stores and settings it rebuilds.
TEST_F(ReloadTest, ASessionArrivingDuringTheReloadWaitsForItsEnd) {
    std::string marker = sandbox.path("reloading");
    sandbox.set("cdrecordInternalPath",
                script("slowCdrecord", "touch " + marker + "\nsleep 1\necho 'Cdrecord 2.01'\n"));
    load();
    reload();
    std::filesystem::remove(marker);
    std::string spool = sandbox.path("spool");
    std::filesystem::remove_all(spool);
    std::string missing = "spoolDir " + spool + " does not exist";

    auto first = std::make_unique<Server>(nullptr);
    Server::requestReload();
    std::thread ending([&] { first.reset(); });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }));
    {
        Server arriving(nullptr);
        EXPECT_EQ(errorText(), missing);
    }
    ending.join();
}
