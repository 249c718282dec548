#include "foundation/RootGate.h"
#include "TestConfig.h"
#include "foundation/Exception.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using processtest::LogCapture;

// Stands in for the setuid helper: records its arguments and answers like it.
const char* const gateScript = R"(#!/bin/sh
printf '%s\n' "$@" > "$0.args"
case "$1" in
-pam)
    read user
    read password
    echo "checking $user"
    case "$user:$password" in
    alice:secret) echo "alice authenticated"; exit 0 ;;
    bob:secret) echo "bob authenticated"; exit 1 ;;
    carol:secret) exit 0 ;;
    dave:*) echo "got $password"; echo authenticated; exit 0 ;;
    esac
    echo "denied"
    exit 1 ;;
-prepareDevice) echo "device prepared"; exit 0 ;;
-listIDEDevices) echo "/dev/hdc cdrom ide-cdrom"; echo "/dev/hda disk ide-disk"; exit 0 ;;
-scsi) exit 3 ;;
esac
exit 2
)";

class RootGateTest : public ::testing::Test {
protected:
    void SetUp() override { processtest::writeScript(processtest::rootGatePath(), gateScript); }
    void TearDown() override { unlink(argsFile().c_str()); }
    static std::string argsFile() { return processtest::rootGatePath() + ".args"; }

    // The message authenticatePAM threw, or "" when it succeeded.
    static std::string pamFailure(const char* user, const char* password) {
        return thrownMessage([&] { RootGate::authenticatePAM(user, password); });
    }
};

struct PamCase {
    const char* name;
    const char* user;
    const char* password;
    bool accepted;
};

class RootGatePam : public RootGateTest, public ::testing::WithParamInterface<PamCase> {};

TEST_P(RootGatePam, NeedsTheWordAndResult0) {
    std::string failure = pamFailure(GetParam().user, GetParam().password);
    EXPECT_EQ(failure, GetParam().accepted ? "" : "Could not authenticate with PAM");
    EXPECT_EQ(readFile(argsFile()), "-pam\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, RootGatePam,
                         ::testing::Values(PamCase{"Accepted", "alice", "secret", true},
                                           PamCase{"WrongPassword", "alice", "wrong", false},
                                           PamCase{"WordButFailedResult", "bob", "secret", false},
                                           PamCase{"ResultWithoutWord", "carol", "secret", false}),
                         [](const ::testing::TestParamInfo<PamCase>& info) {
                             return info.param.name;
                         });

TEST_F(RootGateTest, PamLogsTheOutputButNeverThePassword) {
    LogCapture log;
    EXPECT_EQ(pamFailure("dave", "hunter2"), "");
    std::string text = log.text();
    EXPECT_NE(text.find(" L3 checking dave\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L3 got xxxx\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
}

TEST_F(RootGateTest, PamFailsWhenTheGateIsMissing) {
    unlink(processtest::rootGatePath().c_str());
    EXPECT_EQ(pamFailure("alice", "secret"), "Could not authenticate with PAM");
}

TEST_F(RootGateTest, PrepareDevicePassesDeviceAndUserAndLogsTheOutput) {
    LogCapture log;
    EXPECT_EQ(RootGate::prepareDevice("/dev/sr0", 1234), 0);
    EXPECT_EQ(readFile(argsFile()), "-prepareDevice\ndev=/dev/sr0\nuid=1234\n");
    EXPECT_NE(log.text().find(" device prepared\n"), std::string::npos) << log.text();
}

TEST_F(RootGateTest, ListIDEDevicesReturnsTheLines) {
    std::vector<String> lines = RootGate::listIDEDevices();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_STREQ(lines[0].cString(), "/dev/hdc cdrom ide-cdrom");
    EXPECT_STREQ(lines[1].cString(), "/dev/hda disk ide-disk");
    EXPECT_EQ(readFile(argsFile()), "-listIDEDevices\n");
}

TEST_F(RootGateTest, ScsiRunsWithItsSingleArgument) {
    EXPECT_EQ(RootGate::scsi(), 3);
    EXPECT_EQ(readFile(argsFile()), "-scsi\n");
}

} // namespace
