// Project descriptions through the real daemon: recording, loading, listing, and
// the separation of users.
#include "protocol/Accounts.h"
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>

namespace {
// Records project descriptions through logged-in clients, then checks the files under the projects
// directory and what loading and listing send back. The fixture writes two accounts before the
// daemon starts, and each test opens its own connections. A recording begins with saveProject and
// takes in the description lines that follow until another command ends it, so the order of
// commands within a connection matters.
class Projects : public DaemonFixture {
protected:
    void SetUp() override {
        // Each line is name:hash: with an empty last field. The hashes come from the same Accounts
        // code that the tests link, so the plain passwords given to loggedIn match them.
        writeFile(sandbox.configDir() + "/accounts",
                  std::string("alice:") + Accounts::hash("alicepw").cString() +
                      ":\nbob:" + Accounts::hash("bobpw").cString() + ":\n");
        start();
    }
    // Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value:
    // after a failed login the client is still returned.
    std::unique_ptr<LineClient> loggedIn(const std::string& user, const std::string& password) {
        auto client = std::make_unique<LineClient>(sandbox.port());
        EXPECT_EQ(client->command("setProtocol 5").final, "OK ");
        EXPECT_EQ(client->command("login " + user + " " + password).final, "OK LOGIN completed");
        return client;
    }
    std::string projects() const { return sandbox.path("projects"); }
};
} // namespace

TEST_F(Projects, RecordedCommandsAreStoredAsSentAndComeBackAsHints) {
    auto alice = loggedIn("alice", "alicepw");
    ASSERT_EQ(alice->command("saveProject holiday").final, "OK ");
    // These are stored as text, not carried out: neither the photo nor the boot image exists. The
    // %20 and the upper-case RM would show any decoding or change of case.
    const char* recorded[] = {"add photos/a%20b.jpg 12",
                              "boot isolinux.bin",
                              "medium CD-R",
                              "mkdir photos 755 0",
                              "mv a b",
                              "RM b",
                              "type data"};
    for (const char* line : recorded)
        EXPECT_EQ(alice->command(line).final, "OK ") << line;
    // "list" runs as a command and leaves the recording open; any other command ends it.
    EXPECT_NE(alice->command("list .").final, "OK ");
    EXPECT_EQ(alice->command("add after/list").final, "OK ");
    EXPECT_EQ(alice->command("noop").final, "OK ");
    // Outside a recording "add" is no command, so this error proves that noop closed it.
    EXPECT_EQ(alice->command("add too/late").final, "ERR unknown command");

    // The file holds the seven lines and "add after/list"; list, noop and the late add must leave
    // no trace in it.
    std::string expected;
    for (const char* line : recorded)
        expected += std::string(line) + "\n";
    expected += "add after/list\n";
    EXPECT_EQ(readFile(projects() + "/alice/holiday"), expected);

    Reply loaded = alice->command("loadProject holiday");
    EXPECT_EQ(loaded.final, "OK ");
    std::vector<std::string> hints;
    for (const char* line : recorded)
        hints.push_back(std::string("HINT ") + line);
    hints.push_back("HINT add after/list");
    EXPECT_EQ(loaded.lines, hints);
    EXPECT_TRUE(daemon->waitForText("project holiday started"));
}

TEST_F(Projects, UsersSeeOnlyTheirOwnAndCannotReachOthers) {
    {
        auto alice = loggedIn("alice", "alicepw");
        ASSERT_EQ(alice->command("saveProject holiday").final, "OK ");
        ASSERT_EQ(alice->command("add x").final, "OK ");
        // This ends the recording of holiday and opens another, which stays without lines but is
        // listed all the same.
        ASSERT_EQ(alice->command("saveProject Work%20Disc").final, "OK ");
        Reply list = alice->command("listProjects");
        EXPECT_EQ(list.final, "OK ");
        ASSERT_EQ(list.lines.size(), 2u);
        // The order of the listing is not relied on. Sorted by bytes, the capital W comes before
        // the small h, so Work%20Disc is first.
        std::sort(list.lines.begin(), list.lines.end());
        EXPECT_TRUE(std::regex_match(list.lines[0], std::regex(R"(HINT Work%20Disc 0 0 0 \d+)")))
            << list.lines[0];
        EXPECT_TRUE(std::regex_match(list.lines[1], std::regex(R"(HINT holiday 0 0 0 \d+)")))
            << list.lines[1];
    }
    auto bob = loggedIn("bob", "bobpw");
    // Bob has saved nothing yet, so the listing fails on his own missing directory instead of
    // coming back empty.
    EXPECT_EQ(bob->command("listProjects").final,
              "ERR Cannot open the directory " + projects() + "/bob");
    EXPECT_EQ(bob->command("loadProject holiday").final,
              "ERR Cannot open " + projects() + "/bob/holiday");
    // From bob's directory, a/../../x would end up at projects/x, which is checked for below.
    for (const char* line : {"loadProject ../alice/holiday", "saveProject ../alice/holiday",
                             "saveProject a/../../x", "loadProject .."}) {
        Reply r = bob->command(line);
        EXPECT_EQ(r.final, "ERR file name contains /../") << line;
        // No HINT line may come with the error, or part of alice's project would have leaked.
        EXPECT_TRUE(r.lines.empty()) << line;
    }
    // A saveProject that got through would have replaced this content.
    EXPECT_EQ(readFile(projects() + "/alice/holiday"), "add x\n");
    EXPECT_FALSE(std::filesystem::exists(projects() + "/x"));
    ASSERT_EQ(bob->command("saveProject mine").final, "OK ");
    Reply list = bob->command("listProjects");
    ASSERT_EQ(list.lines.size(), 1u);
    EXPECT_EQ(list.lines[0].rfind("HINT mine 0 0 0 ", 0), 0u) << list.lines[0];
}

TEST_F(Projects, AnonymousSessionsHaveNoProjects) {
    LineClient client(sandbox.port());
    EXPECT_EQ(client.command("user noID guest").final, "OK ");
    EXPECT_EQ(client.command("saveProject p").final, "ERR Not logged in.");
    EXPECT_EQ(client.command("loadProject p").final, "ERR Not logged in.");
    // The missing name is reported even without a login, so that check comes before the one for
    // the user.
    EXPECT_EQ(client.command("saveProject").final, "ERR error in command");
    // is_empty throws if the path does not exist, so the directory itself must be there, without
    // an entry for the guest.
    EXPECT_TRUE(std::filesystem::is_empty(projects()));
}

TEST_F(Projects, ListingCountsTheSpoolSessionOfTheSameName) {
    auto alice = loggedIn("alice", "alicepw");
    ASSERT_EQ(alice->command("saveProject holiday").final, "OK ");
    ASSERT_EQ(alice->command("newSession holiday").final, "OK ");
    // The 5 is the length of "hello"; the data follows the command line directly and has no line
    // end of its own.
    alice->sendRaw("putFile notes.txt 5 644 0\nhello");
    ASSERT_EQ(alice->readReply().final, "OK file stored");
    ASSERT_EQ(alice->command("closeSession").final, "OK ");
    Reply list = alice->command("listProjects");
    ASSERT_EQ(list.lines.size(), 1u);
    // One file, one item (the data directory), at least one KB.
    EXPECT_TRUE(std::regex_match(list.lines[0], std::regex(R"(HINT holiday 1 1 [1-9]\d* \d+)")))
        << list.lines[0];
}
