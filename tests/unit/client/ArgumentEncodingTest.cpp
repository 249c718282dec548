// The client's argument encoding against the session's own decoding: a name the client
// sends must name the same file on the server, byte for byte, at either protocol level.
#include "unit/protocol/SessionHarness.h"

#include "ArgumentEncoding.h"
#include "config/Config.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using protocoltest::Conversation;

namespace {

struct NameCase {
    std::string name;
    bool sendableAt3; // protocol 3 has no escape for control characters
};

const NameCase names[] = {
    {"plain.txt", true},
    {"with blanks  twice", true},
    {"100% sure %41 %u0041", true},
    {"back\\slash\\", true},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", true}, // UTF-8 of two, three and four bytes
    {"latin1 \xE9", true},                               // not UTF-8 at all
    {"tab\there", false},
    {"new\nline", false},
};

std::string statOf(int version, const std::string& word) {
    Conversation c;
    std::vector<std::string> out =
        c.run({"setProtocol " + std::to_string(version), "stat " + word});
    return out.size() >= 3 ? out[1] + " | " + out[2] : "no reply";
}

} // namespace

TEST(ClientArguments, NameTheSameFileOnTheServerAtBothProtocolLevels) {
    protocoltest::loadConfig();
    ASSERT_FALSE(theConfig.mkisofsWithUTF8) << "the byte form needs a mkisofs without UTF-8";
    for (const NameCase& c : names) {
        std::string path = protocoltest::exportDir() + "/" + c.name;
        writeFile(path, "x");
        for (int version : {3, 5}) {
            SCOPED_TRACE(c.name + " at protocol " + std::to_string(version));
            if (version <= 3 && !c.sendableAt3) {
                EXPECT_THROW(encodeArgument(c.name, version), std::invalid_argument);
                continue;
            }
            std::string reply = statOf(version, encodeArgument(c.name, version));
            EXPECT_EQ(reply.rfind("HINT f 1 ", 0), 0u) << reply;
            EXPECT_NE(reply.find("| OK"), std::string::npos) << reply;
        }
        unlink(path.c_str());
    }
}

TEST(ClientArguments, EmptyWordsAndNamesTheServerSendsBack) {
    EXPECT_EQ(encodeArgument("", 5), "%");
    EXPECT_EQ(encodeArgument("", 3), "\\");
    // The server writes well-formed UTF-8 as its character and other bytes as "%XX".
    EXPECT_EQ(decodeName("caf%E9%u20AC%20x%"), "caf\xC3\xA9\xE2\x82\xAC x%");
    EXPECT_EQ(decodeName("%zz%u12"), "%zz%u12");
}
