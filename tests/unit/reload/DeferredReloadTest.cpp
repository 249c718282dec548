// A reload asked for while client sessions exist waits for the last one to end.
#include "ReloadFixture.h"
#include "protocol/Server.h"

#include <filesystem>
#include <memory>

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
