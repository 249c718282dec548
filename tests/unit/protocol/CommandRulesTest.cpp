// The rules the command table carries, checked before a command's body runs: the
// argument count with its usage text, numeric arguments, login and an open session.
#include "SessionHarness.h"

#include <gtest/gtest.h>

using protocoltest::Conversation;

namespace {

struct RuleCase {
    const char* line;
    const char* reply;
    const char* what;
};

} // namespace

TEST(CommandRules, AnswerTheFirstBrokenRuleWithItsText) {
    const RuleCase cases[] = {
        {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]",
         "usage text of its own"},
        {"setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>",
         "too few of several"},
        {"GETSESSIONINFO", "ERR in command GETSESSIONINFO", "usage naming the word as given"},
        {"setProtocol 2 3", "ERR invalid", "too many"},
        {"newSession a b", "ERR error in command", "one of two counts allowed"},
        {"linkFile a", "ERR error in command", "below the smaller of two counts"},
        // The count comes before the login and the session.
        {"saveProject", "ERR error in command", "count before login"},
        {"saveProject p", "ERR Not logged in.", "login needed"},
        {"remove", "ERR error in command", "count before session"},
        {"remove x", "ERR no open session", "session needed"},
        // Numbers come before the session; a malformed one answers the usage text.
        {"putFile f 1x 644 0", "ERR error in command", "size not a number"},
        {"putFile f -1 644 0", "ERR error in command", "negative size"},
        {"putFile f 3 648 0", "ERR error in command", "mode not octal"},
        {"putFile f 3 644 1e3", "ERR error in command", "time not decimal"},
        {"putFile f 3 644 0", "ERR no open session", "well-formed, no session"},
        {"mkdir d 8 0", "ERR error in command", "directory mode not octal"},
        {"putFileEnd 644 0", "ERR no open session", "end without a session"},
        // A dummy's text is measured before the session is looked at.
        {"putDummy f 20 644 0 text", "ERR error in command", "dummy text longer than allowed"},
        {"putDummy f 40 644 0 text", "ERR no open session", "dummy without a session"},
        {"createImage", "ERR no open session", "image without a session"},
        // Commands without rules take any count.
        {"system a b c d e", "OK ", "no rule"},
    };
    for (const RuleCase& c : cases) {
        Conversation conversation;
        std::vector<std::string> out = conversation.run({c.line});
        ASSERT_FALSE(out.empty()) << c.what;
        EXPECT_EQ(out.back(), c.reply) << c.what;
    }
}
