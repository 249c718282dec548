// Writing, blanking and verifying on the emulated CD writer, with the real genisoimage
// and the verification program: what the procedures tell the client, what ends up on
// the disc, and what each fault of the drive turns into.
#include "JobSession.h"
#include "RecordingFixture.h"
#include "support/DaemonProcess.h"
#include "support/Thrown.h"
#include "writers/WriterStatus.h"

#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Fixture for running the recording procedures directly on the test's thread. A test puts a medium
// into the emulated drive, fills a session, takes the writer and calls the procedures one by one,
// then looks at the session's output, writerStatus, the log and the disc itself.
class CdrecordJobs : public RecordingTest {
protected:
    // The writer is looked up after the base set-up. If it isn't found, the failed assertion keeps
    // the test body from running, so w is a valid index into writerStatus in every test.
    void SetUp() override {
        RecordingTest::SetUp();
        w = writerIndex("cd");
        ASSERT_GE(w, 0);
    }

    // A data session in `job` whose files are readme.txt and `bigName` (random bytes),
    // then the option commands, on the writer with a fresh medium description.
    void dataSession(JobSession& job, const std::string& bigName = "big.bin",
                     std::vector<std::string> options = {}) {
        // The final newline is the one that ends the last line sent, so it counts in the announced
        // size but is cut from the line itself; "hello" is announced as 6 bytes for the same
        // reason. The length of the name seeds the random bytes, so first.bin (9 characters) and
        // second.bin (10) differ in content.
        big = randomBytes(400000, static_cast<unsigned>(bigName.size())) + "\n";
        std::vector<std::string> lines = {"newSession", "putFile readme.txt 6 644 0", "hello",
                                          "putFile " + bigName + " " + std::to_string(big.size()) +
                                              " 644 0",
                                          big.substr(0, big.size() - 1)};
        // Options after "newSession", which resets them.
        lines.insert(lines.end(), options.begin(), options.end());
        job.run(lines);
        // The writer is taken last, with a fresh medium description. A test that wants its own
        // values in that description, or in the session's options, must set them after this call.
        job.holdWriter(w);
    }

    // The image made and written as a burn job does it.
    void burn(JobSession& job) {
        // The order matters: run_mkisofs leaves the image's size in the medium description, and
        // run_cdrecord uses it for "tsize=" when the image is written on the fly.
        job.server().run_mkisofs(job.drive());
        job.server().run_cdrecord(job.drive());
    }

    // Reads back from the emulated drive's device and not from the image file, so it shows what
    // was really written. A failing isoinfo marks the test as failed but still returns the output
    // it gave.
    std::string isoinfo(const std::vector<std::string>& args) {
        ProgramCall call;
        call.argv = {"isoinfo", "-i", drives.device("cd")};
        call.argv.insert(call.argv.end(), args.begin(), args.end());
        ProgramResult r = runProgram(call);
        EXPECT_TRUE(r.ok()) << r.err;
        return r.out;
    }

    // A stand-in cdrecord that records each command line in `calls` and, for a write or
    // a blank (a run with "-v"), prints `lines` and exits with `result`; every other
    // drive operation is the emulator's. It lists no options for "-help", so that the
    // reload leaves "gracetime" and "cdrecordWantsTAO" at what the test sets.
    std::string standIn(const std::string& lines, int result, const std::string& extra = "") {
        std::string path = sandbox.path("cdrecord-standin");
        // The order of the script's steps counts. Each call is logged before anything else, so
        // calls() also sees the "-help" runs and those handed on to the emulator. `extra` runs
        // before `lines` are printed and may end the script itself with "exec". `lines` must be
        // empty or end with a newline, or the closing EOF would not stand on a line of its own.
        // The quoted 'EOF' keeps the shell from expanding anything in them.
        writeFile(path, "#!/bin/sh\necho \"$*\" >> " + sandbox.path("calls") +
                            "\n[ \"$*\" = -help ] && exit 0\nwrites=no\nfor a in \"$@\"; do [ "
                            "\"$a\" = -v ] && writes=yes; done\n"
                            "[ $writes = yes ] || exec " +
                            drives.tool("cdrecord") + " \"$@\"\n" + extra + "cat <<'EOF'\n" +
                            lines + "EOF\nexit " + std::to_string(result) + "\n");
        chmod(path.c_str(), 0755);
        // The path takes effect with the reload, which also applies every setting the test made
        // before calling standIn.
        sandbox.set("cdrecordSimulationPath", path);
        load();
        return path;
    }
    std::vector<std::string> calls() {
        std::vector<std::string> result;
        std::string text = readFile(sandbox.path("calls"));
        size_t start = 0;
        // Only lines ended by a newline are taken; a tail without one is dropped.
        for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
            result.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return result;
    }

    int w = -1;
    // Contents of the big file of the latest dataSession, with its final newline, to compare with
    // what isoinfo reads from the disc.
    std::string big;
};

} // namespace

TEST_F(CdrecordJobs, WritesADataSessionOnTheFlyAndVerifiesIt) {
    drives.insertBlank("cd", "CD-R");
    JobSession job;
    dataSession(job, "big.bin", {"setVolumeID OnTheFly"});
    burn(job);
    MediumInfo& m = writerStatus[w].medium;
    // 400001 bytes alone fill 196 sectors of 2048 bytes, so a smaller count would mean that the
    // big file is not in the image.
    EXPECT_GT(m.imageSectors, 150);
    // Compared inside EXPECT_TRUE, so that a failure prints the short message instead of two
    // blocks of 400000 random bytes.
    EXPECT_TRUE(isoinfo({"-R", "-x", "/big.bin"}) == big) << "big.bin differs on the disc";
    EXPECT_EQ(isoinfo({"-R", "-x", "/readme.txt"}), "hello\n");
    EXPECT_NE(isoinfo({"-d"}).find("Volume id: OnTheFly"), std::string::npos);
    EXPECT_EQ(drives.status("cd")["status"], "closed");

    EXPECT_FALSE(job.linesWith("HINT capacity ").empty());
    std::vector<std::string> progress = job.linesWith("HINT Track 01: ");
    ASSERT_FALSE(progress.empty());
    int written = 0, total = 0;
    // The last progress line must have reached the track's full size, whatever steps came before
    // it.
    ASSERT_EQ(sscanf(progress.back().c_str(), "HINT Track 01: %d of %d", &written, &total), 2);
    EXPECT_EQ(written, total);
    EXPECT_TRUE(job.hasLine("HINT fixating"));
    EXPECT_TRUE(job.hasLine("HINT percentDone 100"));
    EXPECT_TRUE(job.hasLine("HINT CD was closed"));

    job.server().verify(job.drive());
    EXPECT_TRUE(job.hasLine("HINT verifying"));
    // The state outlives the call: verify leaves it at writerVerifying when it returns.
    EXPECT_EQ(writerStatus[w].state, writerVerifying);
}

TEST_F(CdrecordJobs, WritesThroughTheImageFile) {
    // With this off, run_mkisofs leaves a finished image file that run_cdrecord then reads,
    // instead of one feeding the other.
    sandbox.set("imageOnTheFly", "off");
    load();
    drives.insertBlank("cd", "CD-RW");
    JobSession job;
    dataSession(job);
    job.server().run_mkisofs(job.drive());
    struct stat st;
    // Checked between the two steps, while the image file is sure to be needed still.
    ASSERT_EQ(stat(theConfig.writers[w].imageFile.cString(), &st), 0);
    // writtenExtents counts units of 1024 bytes here, not sectors of 2048: an image of 600 sectors
    // gives 1200.
    EXPECT_EQ(writerStatus[w].medium.writtenExtents, st.st_size / 1024);
    EXPECT_FALSE(job.linesWith("HINT KByte ").empty());
    job.server().run_cdrecord(job.drive());
    EXPECT_TRUE(isoinfo({"-R", "-x", "/big.bin"}) == big) << "big.bin differs on the disc";
    job.server().verify(job.drive());
}

TEST_F(CdrecordJobs, WritesAnImageTrackAndVerifiesIt) {
    std::string dir = sandbox.path("tree");
    fs::create_directories(dir);
    writeFile(dir + "/inside.txt", "inside\n");
    ProgramCall make;
    // The track is a finished image made outside the session, so run_mkisofs isn't called and
    // run_cdrecord writes the uploaded data as it is. It has to be a real file system, since
    // isoinfo reads a file from it afterwards.
    make.argv = {"genisoimage", "-R", "-quiet", "-o", sandbox.path("made.iso"), dir};
    ASSERT_TRUE(runProgram(make).ok());
    std::string image = readFile(sandbox.path("made.iso"));
    drives.insertBlank("cd", "CD-R");
    JobSession job;
    job.run({"newSession", "putTrack iso " + std::to_string(image.size()), image});
    job.holdWriter(w);
    job.server().run_cdrecord(job.drive());
    EXPECT_EQ(isoinfo({"-R", "-x", "/inside.txt"}), "inside\n");
    job.server().verify(job.drive());
    EXPECT_TRUE(job.hasLine("HINT verifying"));
}

TEST_F(CdrecordJobs, AppendsASessionThatKeepsTheFirst) {
    drives.insertBlank("cd", "CD-R");
    {
        JobSession first;
        dataSession(first, "first.bin");
        // Set after dataSession because its "newSession" resets the options. Without it the first
        // write would close the disc and nothing could be appended.
        first.server().getOptions().closeCD = false;
        burn(first);
        EXPECT_FALSE(first.hasLine("HINT CD was closed"));
    }
    // Appendable, not closed: the second session depends on this.
    EXPECT_EQ(drives.status("cd")["status"], "appendable");
    JobSession second;
    dataSession(second, "second.bin");
    second.server().getOptions().closeCD = false;
    burn(second);
    std::vector<std::string> msinfo = second.linesWith("HINT msinfo ");
    ASSERT_EQ(msinfo.size(), 1u);
    long long start = -1, next = -1;
    // The two numbers are where the last session starts, 0 because the only session so far is the
    // first, and where the next one will start.
    ASSERT_EQ(sscanf(msinfo[0].c_str(), "HINT msinfo %lld %lld", &start, &next), 2);
    EXPECT_EQ(start, 0);
    // The second number is halved before it goes to isoinfo, whose -T wants the start in sectors
    // of 2048 bytes: the hint counts units half that size, so 24000 would mean sector 12000.
    EXPECT_GT(next, 0);
    long long lastSession = std::stoll(drives.status("cd")["sessions"]);
    EXPECT_EQ(lastSession, 2);
    // The new session carries the old files on.
    std::string listing = isoinfo({"-R", "-l", "-T", std::to_string(next / 2)});
    EXPECT_NE(listing.find("first.bin"), std::string::npos) << listing;
    EXPECT_NE(listing.find("second.bin"), std::string::npos) << listing;
    // Without -T isoinfo reads the first session's directory, which the second write must have
    // left alone.
    EXPECT_EQ(isoinfo({"-R", "-l"}).find("second.bin"), std::string::npos);
}

TEST_F(CdrecordJobs, AMultiSessionWriteWithoutRoomIsRepeatedClosed) {
    JobSession job;
    dataSession(job);
    job.server().getOptions().closeCD = false;
    // The image comes before the disc, because the disc's capacity is worked out from the image's
    // size.
    job.server().run_mkisofs(job.drive());
    long long sectors = writerStatus[w].medium.imageSectors;
    // The image fits, but 5000 sectors beyond it are too few for another session: the parser lets
    // a multi session write go on only with at least 11250 blocks remaining. The first attempt is
    // therefore given up before anything is written, and the second one closes the disc.
    drives.insertBlank("cd", "CD-R", sectors + 5000);
    job.server().run_cdrecord(job.drive());
    EXPECT_NE(log().find("Server::run_cdrecord() retry 1"), std::string::npos);
    EXPECT_TRUE(job.hasLine("HINT CD was closed"));
    EXPECT_EQ(drives.status("cd")["status"], "closed");
    EXPECT_TRUE(isoinfo({"-R", "-x", "/big.bin"}) == big) << "big.bin differs on the disc";
}

TEST_F(CdrecordJobs, DriveFaultsBecomeTheirTexts) {
    struct Case {
        const char* fault;
        const char* message; // "" for a write that succeeds after its retry
    };
    // Only the power calibration error is worth another try, and here the second attempt succeeds
    // because the fault strikes once. The others end the job with the text that the client gets. A
    // tool killed in the middle leaves no text of its own, hence the general one.
    const Case cases[] = {
        {"power-calibration", ""},
        {"write-error", "write error"},
        {"first-writable-address", "can't read first writable address"},
        {"high-speed-medium", "Trying to use high speed medium on low speed writer."},
        {"reload", "Hardware error. Try again!"},
        {"kill-mid-write", "unknown cdrecord error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new disc for each case, as the one before may be spoiled or closed. The fault is set
        // after the disc is in.
        drives.insertBlank("cd", "CD-R");
        drives.fault("cd", c.fault);
        JobSession job;
        dataSession(job);
        // Log entries are searched from here on, so that the retry of an earlier case isn't taken
        // for one of this case.
        size_t logged = log().size();
        // thrownMessage gives an empty text when nothing is thrown, which is what a case without a
        // message expects.
        EXPECT_EQ(thrownMessage([&] { burn(job); }), c.message);
        // The fault is used up, so the drive really ran into it and the message isn't from
        // something else.
        EXPECT_EQ(drives.status("cd")["fault"], "none");
        bool retried = log().find("Server::run_cdrecord() retry 1", logged) != std::string::npos;
        EXPECT_EQ(retried, std::string(c.fault) == "power-calibration");
        if (*c.message == '\0') {
            EXPECT_TRUE(isoinfo({"-R", "-x", "/big.bin"}) == big) << "big.bin differs on the disc";
        }
    }
}

TEST_F(CdrecordJobs, PowerCalibrationIsTriedThreeTimes) {
    standIn("CDB:  54 01 00 00 00 00 00 00 00 00\nSense Key: 0x3 Medium Error, Segment 0\n"
            "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0\n"
            "cmd finished after 0.002s timeout 40s\n",
            255);
    JobSession job;
    // 4095 characters and the newline that ends the line make the announced 4096 bytes.
    job.run({"newSession", "putTrack iso 4096", std::string(4095, 'x')});
    job.holdWriter(w);
    EXPECT_EQ(thrownMessage([&] { job.server().run_cdrecord(job.drive()); }),
              "power calibration area error");
    int writes = 0, ejects = 0, loads = 0;
    for (const std::string& call : calls()) {
        // Write runs are told from the others by their padding argument; each comparison adds 0 or
        // 1.
        writes += call.find("padsize=64s") != std::string::npos;
        ejects += call.find("-eject") != std::string::npos;
        loads += call.find("-load") != std::string::npos;
    }
    EXPECT_EQ(writes, 3);
    // The disc is ejected and loaded again between attempts only: three writes have two gaps, and
    // nothing follows the last failure.
    EXPECT_EQ(ejects, 2);
    EXPECT_EQ(loads, 2);
}

TEST_F(CdrecordJobs, ArgumentVectors) {
    // One row: server settings, a change to the session's options, and the whole command line that
    // must follow from the two.
    struct Case {
        const char* name;
        std::vector<std::string> settings; // key, value pairs
        std::function<void(BurnOptions&)> options;
        std::string expected; // after "dev=..."
    };
    auto none = [](BurnOptions&) {};
    // Rows to notice: the laser is off if either the session or the server says so; the two spaces
    // inside cdrecordArgs don't produce an empty argument; and overburning needs disc-at-once, so
    // "-dao" replaces the "-tao" that the setting asks for.
    const Case cases[] = {
        {"defaults", {}, none, "driveropts=burnfree speed=8 -v -data padsize=64s IMAGE"},
        {"laser off by the session",
         {},
         [](BurnOptions& o) { o.laserOff = true; },
         "driveropts=burnfree -dummy speed=8 -v -data padsize=64s IMAGE"},
        {"laser off by the server",
         {"laser", "off"},
         none,
         "driveropts=burnfree -dummy speed=8 -v -data padsize=64s IMAGE"},
        {"multi session, speed and grace time",
         {"gracetime", "3"},
         [](BurnOptions& o) {
             // An open disc gives "-multi", and the session's speed replaces the 8 of the other
             // rows.
             o.closeCD = false;
             o.speed = 4;
         },
         "driveropts=burnfree gracetime=3 -multi speed=4 -v -data padsize=64s IMAGE"},
        {"extra arguments, TAO, no BURN-Free",
         {"cdrecordArgs", "-immed  -force", "cdrecordWantsTAO", "on", "useBurnFree", "off"},
         none,
         "-immed -force -tao speed=8 -v -data padsize=64s IMAGE"},
        {"overburn",
         {"cdrecordWantsTAO", "on"},
         [](BurnOptions& o) { o.overburn = true; },
         "-dao -overburn driveropts=burnfree speed=8 -v -data padsize=64s IMAGE"},
    };
    std::string dev = "dev=" + drives.device("cd");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings must be written before standIn, whose reload makes them count.
        for (size_t i = 0; i + 1 < c.settings.size(); i += 2)
            sandbox.set(c.settings[i], c.settings[i + 1]);
        // The log of the previous case goes, or a write that never happened could be mistaken for
        // the last one of that case.
        fs::remove(sandbox.path("calls"));
        standIn("", 0);
        JobSession job;
        job.run({"newSession", "putTrack iso 4096", std::string(4095, 'x')});
        job.holdWriter(w);
        // Applied after "newSession", which would reset them.
        c.options(job.server().getOptions());
        job.server().run_cdrecord(job.drive());
        std::string image = job.dataDirectory();
        std::string expected = c.expected;
        // The path is known only once the session exists, so the table holds the word IMAGE, five
        // characters, in its place.
        expected.replace(expected.find("IMAGE"), 5, image);
        std::vector<std::string> all = calls();
        ASSERT_FALSE(all.empty());
        // The write is the last call; the reload and the drive's preparation may log others before
        // it. The whole line is compared, so order and missing arguments count as well.
        EXPECT_EQ(all.back(), dev + " " + expected);
        // Cleared again, so that the next row starts without this row's settings.
        for (size_t i = 0; i + 1 < c.settings.size(); i += 2)
            sandbox.set(c.settings[i], "");
    }
}

TEST_F(CdrecordJobs, OnTheFlyArgumentsOfASmallImage) {
    standIn("", 0);
    JobSession job;
    dataSession(job);
    // Set by hand in place of run_mkisofs, so the numbers are known: 300 sectors and 212 of
    // padding make 512 in all, more padding than the usual 64. The data comes from standard input
    // ("-"), so the size has to be given with "tsize=".
    writerStatus[w].medium.imageSectors = 300;
    job.server().run_cdrecord(job.drive());
    std::vector<std::string> all = calls();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(),
              "dev=" + drives.device("cd") +
                  " driveropts=burnfree speed=8 -v tsize=300s -waiti padsize=212s -data -");
}

TEST_F(CdrecordJobs, LostScsiCommandsCallTheRootGateAndStopTheRun) {
    std::string lines;
    // Twelve copies of the same failure, so that the run can show both that it reacts once and
    // that it reports the text once.
    for (int i = 0; i < 12; i++)
        lines += "cdrecord: No such device or address. Cannot send SCSI cmd via ioctl\n";
    std::string gate = sandbox.path("gate");
    // Stands in for the root gate and only notes how it was called.
    writeFile(gate, "#!/bin/sh\necho \"$*\" >> " + sandbox.path("gate-calls") + "\n");
    chmod(gate.c_str(), 0755);
    sandbox.set("rootGatePath", gate);
    // Without being stopped the tool would hang on for a minute.
    standIn(lines, 0, "cat <<'EOF'\n" + lines + "EOF\nexec sleep 60\n");
    JobSession job;
    job.run({"newSession", "putTrack iso 4096", std::string(4095, 'x')});
    job.holdWriter(w);
    auto start = std::chrono::steady_clock::now();
    // The tool's own line says why, once.
    EXPECT_EQ(thrownMessage([&] { job.server().run_cdrecord(job.drive()); }),
              "No such device or address. Cannot send SCSI cmd via ioctl");
    // Well below the 60 seconds of the sleep: the run was stopped and did not end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    std::string gateCalls = readFile(sandbox.path("gate-calls"));
    // First and last place are the same, so there is at most one such call; the next check rules
    // out that there is none.
    EXPECT_EQ(gateCalls.find("-scsi\n"), gateCalls.rfind("-scsi\n")) << gateCalls;
    EXPECT_NE(gateCalls.find("-scsi\n"), std::string::npos) << gateCalls;
    EXPECT_NE(log().find("run QVBrootGate -scsi"), std::string::npos);
}

TEST_F(CdrecordJobs, BlanksACdRwAndRefusesACdR) {
    drives.insertBlank("cd", "CD-RW");
    {
        JobSession writing;
        // A full write first, so that the first blanking has something to erase. The second mode
        // then runs on the disc that the first one left blank.
        dataSession(writing);
        burn(writing);
    }
    ASSERT_EQ(drives.status("cd")["status"], "closed");
    for (const char* mode : {"fast", "all"}) {
        SCOPED_TRACE(mode);
        JobSession job;
        job.holdWriter(w);
        job.server().run_cdrecordBlank(job.drive(), mode);
        EXPECT_EQ(drives.status("cd")["status"], "blank");
        // The server's own description must follow the disc, not only the emulated drive.
        EXPECT_EQ(writerStatus[w].medium.blank, 1);
        EXPECT_EQ(writerStatus[w].state, writerBlanking);
        EXPECT_TRUE(job.hasLine("HINT percentDone 100.000000"));
    }
    drives.insertBlank("cd", "CD-R");
    JobSession refused;
    refused.holdWriter(w);
    // The drive's refusal reaches the caller as a text, and it must not pass for a finished
    // blanking.
    EXPECT_EQ(thrownMessage([&] { refused.server().run_cdrecordBlank(refused.drive(), "fast"); }),
              "cannot write medium - incompatible format");
}

TEST_F(CdrecordJobs, BlankingEstimatesItsProgressWhileTheDriveIsSilent) {
    sandbox.set("gracetime", "1");
    load();
    // About three seconds for a whole CD-RW at 4x.
    setenv("QVBSIM_RATE", "60000", 1);
    drives.insertBlank("cd", "CD-RW");
    JobSession job;
    job.holdWriter(w);
    job.server().getOptions().speed = 4;
    job.server().run_cdrecordBlank(job.drive(), "all");
    std::vector<double> values;
    // The prefix is 17 characters long; the number starts after it.
    for (const std::string& line : job.linesWith("HINT percentDone "))
        values.push_back(std::stod(line.substr(17)));
    // The loop below leaves out the first and last values, so with fewer than three it would check
    // nothing.
    ASSERT_GE(values.size(), 3u);
    EXPECT_EQ(values.back(), 100.0);
    // The estimates in between must rise without repeating and stay below 99, because only the end
    // of the run may report 100.
    for (size_t i = 1; i + 1 < values.size(); i++) {
        EXPECT_GT(values[i], values[i - 1]);
        EXPECT_LT(values[i], 99.0);
    }
}

TEST_F(CdrecordJobs, VerificationFindsAChangedByteUnlessCancelledOrSimulated) {
    drives.insertBlank("cd", "CD-R");
    drives.fault("cd", "verify-mismatch");
    JobSession job;
    dataSession(job);
    burn(job);
    // The disc differs in one byte. The write itself succeeds, so the difference comes to light
    // only in the comparison.
    EXPECT_EQ(thrownMessage([&] { job.server().verify(job.drive()); }), "1 verify errors");
    EXPECT_FALSE(job.linesWith("QVBverify error:").empty());

    // A cancel that is waiting when the comparison starts stops it and fails the job:
    // the disc was not compared. (On the changed disc the difference may already be
    // reported before the cancel reaches the program, so that is compared on a good one.)
    drives.insertBlank("cd", "CD-R");
    JobSession cancelled;
    dataSession(cancelled);
    burn(cancelled);
    size_t logged = log().size();
    // Sent before verify starts, so it already waits on the connection when the comparison begins.
    cancelled.send("cancel\n");
    EXPECT_EQ(thrownMessage([&] { cancelled.server().verify(cancelled.drive()); }),
              "verification cancelled: the disc was written but not compared");
    EXPECT_NE(log().find("cancelling QVBverify...", logged), std::string::npos);

    JobSession simulated;
    simulated.run({"newSession", "putFile a.txt 2 644 0", "a"});
    simulated.holdWriter(w);
    // With the laser off nothing was written, so verify returns without comparing. That is why
    // this session needs neither an image nor a write.
    simulated.server().getOptions().laserOff = true;
    simulated.server().verify(simulated.drive());
    EXPECT_FALSE(simulated.hasLine("HINT verifying"));
}

namespace {
// Simulation off: every tool is the emulator's and the drives' raw devices are their disc
// files, so that the first-sector read after the reload runs too.
class HardwareEmulation : public CdrecordJobs {
protected:
    void configure() override { sandbox.set("simulation", "off"); }
};
} // namespace

TEST_F(HardwareEmulation, VerificationReadsTheFirstSectorsIntoAPrivateDirectory) {
    drives.insertBlank("cd", "CD-R");
    JobSession job;
    dataSession(job);
    burn(job);
    // Only what verify logs is searched; the write before it has entries of its own.
    size_t logged = log().size();
    job.server().verify(job.drive());
    std::string since = log().substr(logged);
    EXPECT_NE(since.find("Server::run_readcd"), std::string::npos) << since;
    std::smatch m;
    // Captures the directory from the logged "f=" argument. The name after the fixed prefix
    // varies, and the file in it is named by a number and "-S0".
    ASSERT_TRUE(std::regex_search(since, m, std::regex(R"("f=(/tmp/QVBreadcd-[^/"]+)/CD-\d+-S0")")))
        << since;
    // The directory is gone once verify has returned, along with the sectors read into it.
    EXPECT_FALSE(fs::exists(m[1].str()));
    EXPECT_EQ(since.find("run_readcd(): "), std::string::npos) << since;
}

TEST_F(CdrecordJobs, VerificationEndsAsTheProgramSays) {
    struct Case {
        const char* name;
        const char* script; // the verification program's body
        bool disc;          // the disc is in the drive
        bool cancel;
        const char* message;
    };
    // The scripts exit as the real program would. An exit code of 0 isn't enough for a good
    // result: with the drive empty, the job fails even though the program reports no error.
    const Case cases[] = {
        {"a good disc", "echo \"10 MB, 5120\"; exit 0", true, false, ""},
        // Nothing compared: tried again, then the job's failure.
        {"a verifier that finds no disc", "echo \"/dev/sr0: No medium found\"; exit 3", true, false,
         "cannot verify: /dev/sr0: No medium found"},
        {"a disc that did not come back", "exit 0", false, false,
         "cannot verify: the disc did not come back into the drive"},
        {"a failure ends with its last line",
         "echo \"10 MB, 5120\"; echo \"cannot read sector 17\"; exit 2", true, false,
         "cannot read sector 17"},
        {"a cancelled verification is a failure", "echo \"10 MB, 5120\"; exec sleep 60", true, true,
         "verification cancelled: the disc was written but not compared"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.disc)
            drives.insertBlank("cd", "CD-R");
        else
            drives.eject("cd");
        // Replaces the verification program itself, so no disc has to be written here; only the
        // answer to the program's output and exit code is tested.
        std::string path = sandbox.path("verify-standin");
        writeFile(path, std::string("#!/bin/sh\n") + c.script + "\n");
        chmod(path.c_str(), 0755);
        sandbox.set("verifySimulationPath", path);
        load();
        JobSession job;
        dataSession(job);
        MediumInfo& m = writerStatus[w].medium;
        // Filled in after dataSession, which gives the writer a fresh description. 10240 blocks of
        // 2048 bytes are 20 MB, so the script's "10 MB" is half of it and must show as 50 percent.
        m.blocksCurrent = 300000;
        m.blocksRemaining = 300000 - 10240; // 20 MB written
        if (c.cancel)
            job.send("cancel\n");
        size_t logged = log().size();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(thrownMessage([&] { job.server().verify(job.drive()); }), c.message);
        // The cancelled case sleeps for 60 seconds, so staying under 30 shows that the program was
        // ended.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_EQ(log().find("cancelling QVBverify...", logged) != std::string::npos, c.cancel);
        // Progress is expected just from the scripts that print a size.
        if (std::string(c.script).find("10 MB") != std::string::npos) {
            EXPECT_TRUE(job.hasLine("HINT percentDone 50"));
        }
    }
}

namespace {
// A session that copies the disc in a reader.
class CopySession : public ServerPro {
public:
    // Sets the reader directly, as a client's choice of source would; run_cdrecordCopy takes the
    // disc from there.
    CopySession(Socket* socket, int reader) : ServerPro(socket) { sourceReader = reader; }
};
} // namespace

TEST_F(CdrecordJobs, CancelStopsAWriteButNotAFixation) {
    struct Case {
        const char* what;
        const char* tool;  // what the stand-in does after its start
        const char* lines; // and prints at its end
        int state;         // the drive's state when the client cancels
        const char* thrown;
    } cases[] = {
        {"while writing",
         "echo 'Track 01:    1 of    4 MB written (fifo 100%) [buf 100%]'\nexec sleep 60\n", "",
         writerWriting, "writing cancelled: the disc is spoiled"},
        {"while fixating", "echo 'Fixating...'\nsleep 3\n", "Fixating time:    3.000s\n",
         writerFixating, ""},
    };
    const std::string tooLate =
        "INFO Too late to cancel: the disc is being fixated and will be finished.";
    // The same for a copy of the disc in a reader, which cdrecord reads itself.
    int reader = writerIndex("dvd");
    ASSERT_GE(reader, 0);
    // Four runs: an image and a copy, each cancelled once while writing and once while fixating.
    // Both procedures have to keep the same rule.
    for (bool copy : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (copy ? ", a copy" : ", an image"));
            // The first tool stays in its write until it is stopped. The second goes on for three
            // seconds after "Fixating...", which leaves time for the cancel to arrive, and then
            // ends normally with 0.
            standIn(c.lines, 0, c.tool);
            JobSession job([copy, reader](Socket* s) -> std::unique_ptr<ServerPro> {
                if (copy)
                    return std::make_unique<CopySession>(s, reader);
                return std::make_unique<ServerPro>(s);
            });
            job.run({"newSession", "putTrack iso 4096", std::string(4095, 'x')});
            job.holdWriter(w);
            std::thread client([&] {
                // The cancel has to come from a second thread, because the procedure keeps this
                // one busy until it ends. Waiting for the state places the cancel in the intended
                // phase. If the state never comes, nothing is sent and the checks below fail.
                if (waitFor([&] { return writerStatus[w].state.load() == c.state; }))
                    job.send("cancel\n");
            });
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(thrownMessage([&] {
                          if (copy)
                              job.server().run_cdrecordCopy(job.drive());
                          else
                              job.server().run_cdrecord(job.drive());
                      }),
                      c.thrown);
            // thrownMessage catches what the procedure throws, so this line is reached in every
            // case. The thread uses job and c and must end before they go out of scope.
            client.join();
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
            // The notice belongs to the fixation alone; a cancelled write reports its failure by
            // the exception instead.
            EXPECT_EQ(job.hasLine(tooLate), c.state == writerFixating);
        }
    }
}
