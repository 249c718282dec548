// The emulated drive's buffer when paced: a feed that stops drains the fifo and the
// drive's buffer, which is an underrun without BURN-Free and a pause with it, and the
// tool's figures say so; the pacing starts after the grace time.
#include "SimFixture.h"

#include <chrono>

namespace {

// At 20000 KiB/s the drive writes the 128 KiB of a 64 KiB fifo and a 64 KiB drive buffer
// in about 6 ms: a feed that stops for half a second certainly runs them empty.
constexpr const char* fastRate = "QVBSIM_RATE=20000";

class DriveBufferTest : public SimTest {
protected:
    // 1 MiB of zeros, a stop of `pause` seconds, another 1 MiB, into cdrecord.
    ProgramResult burnStopping(const char* pause, std::vector<std::string> extra) {
        drives.insertBlank("cd", "CD-R");
        ProgramCall producer;
        producer.argv = {"/bin/sh", "-c",
                         std::string("head -c 1048576 /dev/zero; sleep ") + pause +
                             "; head -c 1048576 /dev/zero"};
        std::vector<std::string> args = {"dev=" + drives.device("cd"),
                                         "speed=1",
                                         "gracetime=0",
                                         "fs=64k",
                                         "-v",
                                         "tsize=2097152"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("-");
        ProgramCall consumer;
        consumer.mergeStderr = true;
        consumer.env = {fastRate, "QVBSIM_BUFFER_KIB=64"};
        return runPipeline(producer, drives.call("cdrecord", args, consumer));
    }
};

TEST_F(DriveBufferTest, AFeedThatStopsIsABufferUnderrunWithoutBurnFree) {
    ProgramResult r = burnStopping("0.5", {});
    EXPECT_NE(r.exitCode, 0) << r.out;
    EXPECT_TRUE(hasLine(r.out, "Sense Code: 0x0C Qual 0x09 (write error - loss of streaming)"))
        << r.out;
    EXPECT_TRUE(hasLine(r.out, "[buf   0%]")) << r.out;
    EXPECT_NE(drives.status("cd")["status"], "blank");
}

TEST_F(DriveBufferTest, WithBurnFreeTheDriveWaitsAndTheFiguresShowTheStop) {
    ProgramResult r = burnStopping("0.5", {"driveropts=burnfree"});
    ASSERT_TRUE(r.ok()) << r.out;
    EXPECT_TRUE(hasLine(r.out, "Min drive buffer fill was 0%")) << r.out;
    std::string summary = lineWith(r.out, "fifo was ");
    ASSERT_FALSE(summary.empty()) << r.out;
    EXPECT_GE(std::stoi(summary.substr(summary.find("fifo was ") + 9)), 1) << summary;
    EXPECT_EQ(readFile(drives.device("cd")), std::string(2097152, '\0'));
}

TEST_F(DriveBufferTest, PacingStartsAfterTheGraceTimeWithTheBuffersFull) {
    drives.insertBlank("cd", "CD-R");
    // Less than the fifo and the drive's buffer hold, so that a test machine that stalls
    // the feed cannot empty them: what is timed is the drive writing them out.
    std::string data(4 << 20, 'x');
    ProgramCall call;
    call.input = data;
    call.env = {fastRate};
    auto start = std::chrono::steady_clock::now();
    ProgramResult r = drives.run("cdrecord",
                                 {"dev=" + drives.device("cd"), "speed=1", "gracetime=1", "-v",
                                  "tsize=" + std::to_string(data.size()), "-"},
                                 call);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.ok()) << r.all();
    EXPECT_TRUE(hasLine(r.out, "Min drive buffer fill was 100%")) << r.out;
    EXPECT_TRUE(hasLine(r.out, "(fifo 100%) [buf 100%]")) << r.out;
    // The grace second, then 4 MiB at 20000 KiB/s (0.2 s): the pacing starts after the
    // grace time, not before it, so no part of the data goes out unpaced.
    EXPECT_GT(seconds, 1.0 + 0.2 * 0.9) << r.out;
    std::string writing = lineWith(r.out, "Writing  time:");
    ASSERT_FALSE(writing.empty()) << r.out;
    EXPECT_GT(std::stod(writing.substr(writing.find(':') + 1)), 0.2 * 0.9) << r.out;
}

} // namespace
