// The recording of a data disc and its appended session with the emulator speaking
// each tool version a site may run (qvbsim's dialects): the server must read each.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/IsoTree.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

class Dialect : public DaemonFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        disc = sandbox.drives().device("cd");
        // By its disc file, which mkisofs reads the previous session from.
        sandbox.set("devices", disc + "(" + disc + ")");
        sandbox.set("ejectOnReservation", "false");
        sandbox.addEnvironment("QVBSIM_DIALECT=" + GetParam());
        // Their version lines name DVD support, which the start-up check asks about.
        if (GetParam() == "wodim" || GetParam() == "cdrtools")
            sandbox.set("tryPatchedCdrecord", "on");
        // cdrskin has no "-prcap": discovery finds the writer from its "-atip".
        sim.insertBlank("cd", "CD-R");
        start();
    }

    std::string disc;
    Drives sim{sandbox.drives().dir()};
};

} // namespace

TEST_P(Dialect, AFirstSessionAndAClosingAppendedOne) {
    const std::map<std::string, std::string> first = {{"one/first.txt", "first\n"},
                                                      {"one/big.bin", std::string(90000, 'b')}};
    const std::map<std::string, std::string> second = {{"two/second.txt", "second\n"}};
    Reply one = sessionWith(first, {"setVerify"})->command("burnSession");
    ASSERT_EQ(one.final, "OK cdrecord success");
    EXPECT_FALSE(one.hasLine("HINT CD was closed"));
    EXPECT_EQ(sim.status("cd")["status"], "appendable");
    sim.close("cd"); // the tray opened after the first session

    Reply two = sessionWith(second, {"setVerify", "setCloseCD"})->command("burnSession");
    ASSERT_EQ(two.final, "OK cdrecord success");
    // The tool's start-of-writing line tells a closing session.
    EXPECT_TRUE(two.hasLine("HINT CD was closed"));
    auto s = sim.status("cd");
    ASSERT_EQ(s["sessions"], "2");
    EXPECT_EQ(s["status"], "closed");
    long long secondStart = std::stoll(s["session.2"].substr(0, s["session.2"].find(',')));
    EXPECT_TRUE(two.hasLine("HINT msinfo 0 " + std::to_string(2 * secondStart)));
    auto both = first;
    both.insert(second.begin(), second.end());
    EXPECT_EQ(readTree(disc, secondStart), fingerprint(both));
}

INSTANTIATE_TEST_SUITE_P(Tools, Dialect,
                         ::testing::Values("classic", "wodim", "cdrtools", "cdrskin"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

TEST_P(Dialect, ADiscTooSmallIsRefusedInTheDocumentedWords) {
    // Room for the file's 1024 blocks but not for the image around it: the medium
    // check passes it and the tool's own words refuse it.
    sim.eject("cd");
    sim.insertBlank("cd", "CD-R", 1030);
    Reply r = sessionWith({{"big.bin", std::string(2 * 1024 * 1024, 'x')}})->command("burnSession");
    EXPECT_EQ(r.final, "ERR may not fit");
    EXPECT_EQ(sim.status("cd")["status"], "blank");
}
