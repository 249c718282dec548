// The record of unknown command lines below logDir/lineStr stays bounded.
#include "SessionHarness.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utime.h>

using protocoltest::Conversation;
namespace fs = std::filesystem;

namespace {

std::set<std::string> recordNames(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

TEST(LineStrRecord, FewFilesPerConnectionAndTheOldestMakeRoom) {
    const std::string dir = protocoltest::logDir() + "/lineStr";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // 210 records of earlier connections, "old000" the oldest.
    for (int i = 0; i < 210; i++) {
        char name[32];
        snprintf(name, sizeof name, "pid0001.old%03d", i);
        std::string path = dir + "/" + name;
        std::ofstream(path) << "earlier";
        struct utimbuf times = {1000000 + i, 1000000 + i};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
    }
    Conversation talk;
    std::vector<std::string> lines;
    for (int i = 0; i < 12; i++)
        lines.push_back("frobnicate " + std::to_string(i));
    std::vector<std::string> replies = talk.run(lines);
    // Every unknown line is still answered.
    ASSERT_EQ(replies.size(), 12u);
    for (const std::string& reply : replies)
        EXPECT_EQ(reply, "ERR unknown command");

    std::set<std::string> names = recordNames(dir);
    EXPECT_EQ(names.size(), 200u);
    int fresh = 0;
    for (const std::string& name : names)
        if (readAll(dir + "/" + name).rfind("frobnicate ", 0) == 0)
            fresh++;
    // The first lines of the connection are kept, the rest only answered.
    EXPECT_EQ(fresh, 5);
    // 15 of the earlier records made room: the oldest ones.
    EXPECT_EQ(names.count("pid0001.old000"), 0u);
    EXPECT_EQ(names.count("pid0001.old014"), 0u);
    EXPECT_EQ(names.count("pid0001.old015"), 1u);
    EXPECT_EQ(names.count("pid0001.old209"), 1u);
}
