// How qvb reads a server's status for the choice of the server that takes a job.
#include "ServerChoice.h"

#include <gtest/gtest.h>

namespace {

nlohmann::json drive(const char* media, const char* state, int queued) {
    return {{"media", media}, {"state", state}, {"queued", queued}};
}

struct LoadCase {
    const char* name;
    JobNeed need;
    nlohmann::json drives;
    int active;
    ServerLoad expected;
};

TEST(ClientSite, TheLoadCountsTheDrivesAbleToDoTheJob) {
    nlohmann::json site = {drive("CD-R, CD-RW", "free", 0),
                           drive("CD-R, CD-RW, DVD+R", "writing", 1), drive("-", "free", 0),
                           drive("CD-R, CD-RW, DVD+R", "free", 2)};
    const LoadCase cases[] = {
        // A drive that is free but has jobs queued is not free for another.
        {"any writer", {"", true}, site, 1, {3, 1, 3, 0}},
        {"a DVD writer", {"DVD+R", true}, site, 1, {2, 0, 3, 0}},
        {"a medium nobody writes", {"BD-R", true}, site, 1, {0, 0, 0, 0}},
        // "DVD+R" must not match inside "DVD+RW".
        {"a whole word", {"DVD+R", true}, {drive("DVD+RW", "free", 0)}, 0, {0, 0, 0, 0}},
        {"reading takes any drive", {"", false}, site, 1, {4, 2, 3, 0}},
        // Three sessions, one of them writing: two wait for a drive.
        {"sessions without a drive", {"", true}, site, 3, {3, 1, 3, 2}},
    };
    for (const LoadCase& c : cases) {
        nlohmann::json status = {{"drives", c.drives}, {"connections", {{"active", c.active}}}};
        ServerLoad load = loadOf(status, c.need);
        EXPECT_EQ(load.capable, c.expected.capable) << c.name;
        EXPECT_EQ(load.free, c.expected.free) << c.name;
        EXPECT_EQ(load.queued, c.expected.queued) << c.name;
        EXPECT_EQ(load.pending, c.expected.pending) << c.name;
    }
}

TEST(ClientSite, AStatusOfAnotherShapeGivesNoDrives) {
    for (const char* text : {"{}", R"({"drives":7})", R"({"drives":[1,"x",{"media":5}]})"}) {
        ServerLoad load = loadOf(nlohmann::json::parse(text), JobNeed{});
        EXPECT_FALSE(load.able()) << text;
    }
}

TEST(ClientSite, AServerListIsSplitAtCommas) {
    EXPECT_EQ(splitServerList(" a:1, b ,,[::1]:5"),
              (std::vector<std::string>{"a:1", "b", "[::1]:5"}));
    EXPECT_TRUE(splitServerList(" , ").empty());
}

} // namespace
