// "setVerify": a job succeeds only when the disc was read back equal to its source. A
// verification that could not read the disc, found it different or was cancelled fails
// the job, in simulation mode (drives known by bus address and /dev node, as the demo
// finds them) as in hardware emulation (drives known by their disc files).
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/Drives.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class Verification : public DaemonFixture {
protected:
    void SetUp() override { sandbox.set("ejectOnReservation", "false"); }

    // A client whose new session holds a small data tree and asks for verification.
    std::unique_ptr<LineClient> verifyingSession() {
        auto client = std::make_unique<LineClient>(sandbox.port(), LineClient::Entry::qvbp,
                                                   std::chrono::seconds(120));
        EXPECT_TRUE(client->command("user noID tester").ok());
        EXPECT_TRUE(client->command("newSession").ok());
        EXPECT_TRUE(client->command("setVerify").ok());
        EXPECT_EQ(client->command("mkdir docs 755 1000").final, "OK directory created");
        std::string data(200 * 1024, 'v');
        client->sendRaw("putFile docs/a.txt " + std::to_string(data.size()) + " 644 1000\n" + data);
        EXPECT_EQ(client->readReply().final, "OK file stored");
        return client;
    }

    std::vector<std::string> history() const {
        std::vector<std::string> lines;
        std::ifstream in(sandbox.logDir() + "/sessions");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    Drives drives{sandbox.drives().dir()};
};

struct Case {
    const char* name;
    bool hardware; // hardware emulation, else simulation mode with the drives scanned
    bool mismatch; // the write lands with one byte changed
    const char* reply;
    const char* line; // a line the reply must carry ("" none)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class VerifiedWrite : public Verification, public ::testing::WithParamInterface<Case> {};

TEST_P(VerifiedWrite, SucceedsOnlyWhenTheDiscReadsBackEqual) {
    const Case& c = GetParam();
    if (c.hardware) {
        if (geteuid() != 0)
            GTEST_SKIP() << "hardware emulation needs root";
        sandbox.useHardwareEmulation();
    }
    // Whichever writer the job is given holds a blank and the fault.
    for (const char* d : {"cd", "dvd"}) {
        drives.insertBlank(d, "CD-R");
        if (c.mismatch)
            drives.fault(d, "verify-mismatch");
    }
    start();
    Reply r = verifyingSession()->command("burnSession");
    EXPECT_EQ(r.final, c.reply);
    EXPECT_TRUE(r.hasLine("HINT verifying"));
    if (*c.line != '\0') {
        EXPECT_TRUE(r.hasLine(c.line)) << c.line;
    }
    std::vector<std::string> jobs = history();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_NE(jobs[0].find(c.mismatch ? " S 1_verify_errors" : " S OK"), std::string::npos)
        << jobs[0];
}

INSTANTIATE_TEST_SUITE_P(
    Modes, VerifiedWrite,
    ::testing::Values(Case{"simulation", false, false, "OK cdrecord success",
                           "QVBverify verification successful: 0 MB compared"},
                      Case{"simulation mismatch", false, true, "ERR 1 verify errors", ""},
                      Case{"hardware", true, false, "OK cdrecord success",
                           "QVBverify verification successful: 0 MB compared"},
                      Case{"hardware mismatch", true, true, "ERR 1 verify errors", ""}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        for (const char* p = info.param.name; *p != '\0'; p++)
            if (*p != ' ')
                name += *p;
        return name;
    });

// A verifier that finds no disc has compared nothing: after a few tries the job fails
// and says so. The writer's raw device here names no drive (as /dev/sr0 on a machine
// whose drive went away), while cdrecord finds the drive by its address.
TEST_F(Verification, ADiscThatCannotBeReadFailsTheJob) {
    std::string cd = sandbox.drives().device("cd");
    sandbox.set("devices", cd + "(" + sandbox.path("no-such-drive") + ")");
    drives.insertBlank("cd", "CD-R");
    start();
    Reply r = verifyingSession()->command("burnSession");
    EXPECT_EQ(r.final, "ERR cannot verify: " + sandbox.path("no-such-drive") + ": No medium found");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_NE(history()[0].find(" S cannot_verify"), std::string::npos) << history()[0];
}

// However quickly the verifier ends, a cancel sent while it runs fails the job.
TEST_F(Verification, ACancelledVerificationIsAnError) {
    std::string cd = sandbox.drives().device("cd");
    sandbox.set("devices", cd + "(" + cd + ")");
    drives.insertBlank("cd", "CD-R");
    start();
    auto client = verifyingSession();
    client->sendRaw("burnSession\n");
    Reply r = client->readReply("HINT verifying", [&] { client->sendRaw("cancel\n"); });
    EXPECT_EQ(r.final, "ERR verification cancelled: the disc was written but not compared");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_NE(history()[0].find(" S verification_cancelled"), std::string::npos) << history()[0];
    // The connection is in step: "cancel" itself got no reply.
    EXPECT_EQ(client->command("noop").final, "OK ");
}

} // namespace
