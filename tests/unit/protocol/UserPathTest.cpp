// User ids become one directory name below projectsDir and logDir, whatever the
// client calls itself.
#include "SessionHarness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>

using protocoltest::Conversation;

// Only a leading dot is encoded, so "a.b" stays as it is while ".." becomes "%2E.". A slash is
// encoded wherever it stands. The percent sign is encoded too, which keeps "a/b" ("a%2Fb") apart
// from an id that already reads "a%2Fb" ("a%252Fb").
TEST(UserPathComponent, NeverClimbsOutAndKeepsIdsApart) {
    struct {
        const char* id;
        const char* component;
    } cases[] = {
        {"alice", "alice"},
        {"Linux-unknown-bob", "Linux-unknown-bob"},
        {"..", "%2E."},
        {"../../etc", "%2E.%2F..%2Fetc"},
        {".hidden", "%2Ehidden"},
        {"a.b", "a.b"},
        {"a/b", "a%2Fb"},
        {"a%2Fb", "a%252Fb"},
        {"/", "%2F"},
        {"", "%00"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        String component = Server::userPathComponent(c.id);
        EXPECT_STREQ(component.cString(), c.component) << c.id;
        seen.insert(component.cString());
    }
    // As many different results as cases: no two ids share a directory.
    EXPECT_EQ(seen.size(), std::size(cases));
}

TEST(UserPathComponent, OutputLogsOfAHostileAnonymousIdStayBelowLogDir) {
    Conversation talk;
    talk.run({"system ../../tmp", "user x y/../.."});
    // The id itself keeps its slashes and dots; they are encoded only when a path is built from
    // it.
    ASSERT_STREQ(talk.server().getUserId().cString(), "../../tmp-x-y/../..");
    std::unique_ptr<String> name(talk.server().nextOutputLogName());
    std::filesystem::path path(name->cString());
    // Exactly two levels: the encoded id, then the file.
    EXPECT_EQ(path.parent_path().parent_path(), std::filesystem::path(protocoltest::logDir()));
    EXPECT_EQ(path.parent_path().filename(), "%2E.%2F..%2Ftmp-x-y%2F..%2F..");
    EXPECT_EQ(path.filename().string().substr(14), ".001");
}
