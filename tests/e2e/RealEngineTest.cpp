// The daemon with a recording tool nobody here wrote: cdrskin writing to file-backed
// pseudo-drives (dev=stdio:FILE). A single session, two appended sessions and blanking,
// each read back from the file with isoinfo and QVBverify.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/IsoTree.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

namespace {

const char* const cdrskin = "/usr/bin/cdrskin";

class RealEngine : public DaemonFixture {
protected:
    void SetUp() override {
        if (access(cdrskin, X_OK) != 0)
            GTEST_SKIP() << "cdrskin is not installed (scripts/install-deps installs it)";
        // As root cdrskin drives a file only with this file in the home directory.
        std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "";
        if (geteuid() != 0 || home.empty())
            GTEST_SKIP() << "the pseudo-drive needs root and a home directory here";
        std::filesystem::create_directories(home + "/cdrskin_permissions");
        writeFile(home + "/cdrskin_permissions/allow_emulated_drives", "");
        std::filesystem::create_directories(sandbox.path("drive"));
        disc = sandbox.path("drive/disc.iso");
        sandbox.set("cdrecordSimulationPath", cdrskin);
        sandbox.set("cdrecordInternalPath", cdrskin);
        // A file drive is overwritable: sessions are appended by growing its file system.
        sandbox.set("cdrecordArgs", "--allow_emulated_drives --grow_overwriteable_iso");
        sandbox.set("devices", "stdio:" + disc + "(" + disc + ")");
        // No items for the drive: discovery finds the writer from cdrskin's "-atip".
        sandbox.set("DVDSupport", "false");
        sandbox.set("ejectOnReservation", "false");
        sandbox.set("verify", "2");
        start();
    }

    // QVBverify comparing a source directory with the drive file: its exit status.
    int verifyAgainst(const std::map<std::string, std::string>& tree) {
        std::string dir = sandbox.path("compare");
        std::filesystem::remove_all(dir);
        for (const auto& [name, data] : tree) {
            std::filesystem::create_directories(
                std::filesystem::path(dir + "/" + name).parent_path());
            writeFile(dir + "/" + name, data);
        }
        std::string out;
        return runProgram({std::string(QVB_BIN_DIR) + "/QVBverify", dir, disc}, out);
    }

    std::string disc;
};

const std::map<std::string, std::string> first = {{"one/first.txt", "the first session\n"},
                                                  {"one/big.bin", std::string(200000, 'b')}};
const std::map<std::string, std::string> second = {{"two/second.txt", "the second session\n"}};

} // namespace

TEST_F(RealEngine, TwoAppendedSessionsAreBothReadableInTheLast) {
    Reply one = sessionWith(first, {"setVerify"})->command("burnSession multi");
    ASSERT_EQ(one.final, "OK cdrecord success");
    EXPECT_TRUE(one.hasLine("HINT verifying"));
    // The disc stays appendable, whatever cdrskin said of the session it wrote.
    EXPECT_FALSE(one.hasLine("HINT CD was closed"));
    EXPECT_EQ(readTree(disc), fingerprint(first));

    Reply two = sessionWith(second, {"setVerify"})->command("burnSession multi");
    ASSERT_EQ(two.final, "OK cdrecord success");
    bool continued = false;
    for (const std::string& l : two.lines)
        continued = continued || (l.rfind("HINT msinfo 0 ", 0) == 0 && l != "HINT msinfo 0 0");
    EXPECT_TRUE(continued) << "the second session was not made to continue the first";
    auto both = first;
    both.insert(second.begin(), second.end());
    EXPECT_EQ(readTree(disc), fingerprint(both));
    EXPECT_EQ(verifyAgainst(both), 0);
}

TEST_F(RealEngine, AClosedSingleSessionIsVerifiedAndBlankedAgain) {
    Reply r = sessionWith(first, {"setVerify", "setCloseCD"})->command("burnSession");
    ASSERT_EQ(r.final, "OK cdrecord success");
    EXPECT_TRUE(r.hasLine("HINT verifying"));
    EXPECT_EQ(readTree(disc), fingerprint(first));
    EXPECT_EQ(verifyAgainst(first), 0);

    LineClient client(sandbox.port(), LineClient::Entry::qvbp, std::chrono::seconds(120));
    ASSERT_EQ(client.command("setProtocol 5").final, "OK ");
    ASSERT_EQ(client.command("user noID tester").final, "OK ");
    ASSERT_EQ(client.command("blank fast").final, "OK cdrecord success");
    // Blanked: no file system is left on the file.
    std::string out;
    EXPECT_NE(runProgram({"/usr/bin/isoinfo", "-d", "-i", disc}, out), 0) << out;
    Reply again = sessionWith(second)->command("burnSession");
    ASSERT_EQ(again.final, "OK cdrecord success");
    EXPECT_EQ(readTree(disc), fingerprint(second));
}
