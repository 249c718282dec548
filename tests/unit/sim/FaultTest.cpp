// One-shot faults and drive readiness: each produces the line the server's parsers
// react to, and is gone after it struck once.
#include "SimFixture.h"

#include <csignal>
#include <cstdio>
#include <thread>

namespace {

// What the server's cdrecord parser concludes about TEST UNIT READY (opcode 00) from a
// "-inq -V" trace, and the tray state it derives from the sense code or mode data.
struct UnitReady {
    // Counts the runs of opcode 00 that ended with no sense code recorded; a ready drive gives 1
    // for a single poll.
    int finished = 0;
    // Stays -1 if the trace holds no opcode 00 at all, and turns 0 once one is seen, so "never
    // asked" and "asked without an error" remain distinct.
    int code = -1;
    int qualifier = -1;
    int tray = -1; // 0 closed, 1 open
    std::string text;
};

// A small state machine over the trace: the last CDB line says which command the lines below it
// belong to, and sense and finish lines count for opcode 00 alone. The order of lines matters,
// since a sense line has to come before its "cmd finished" for the command to be taken as failed.
UnitReady unitReady(const std::string& trace) {
    UnitReady u;
    int current = -1;
    for (const std::string& line : linesOf(trace)) {
        unsigned a = 0, b = 0, c = 0;
        // The opcode is read as hex, and the blank in the format matches any run of spaces, so
        // "CDB:  2A" sets current to 0x2A. Later sense lines are then ignored until another opcode
        // 00 appears.
        if (sscanf(line.c_str(), "CDB: %x", &a) == 1) {
            current = static_cast<int>(a);
            if (current == 0)
                u.code = u.qualifier = 0;
        } else if (line.rfind("cmd finished", 0) == 0) {
            // The zeros set at the CDB line are still there if no sense line came in between.
            // After 0x3A/2, for example, the finish line adds nothing.
            if (current == 0 && u.code == 0 && u.qualifier == 0)
                u.finished++;
        } else if (sscanf(line.c_str(), "Sense Code: %x Qual %x", &a, &b) == 2 && current == 0) {
            u.code = static_cast<int>(a);
            u.qualifier = static_cast<int>(b);
            // If there is no opening bracket, the search for the closing one starts at npos and
            // finds nothing too, so text stays empty.
            size_t open = line.find('('), close = line.find(')', open);
            if (open != std::string::npos && close != std::string::npos)
                u.text = line.substr(open + 1, close - open - 1);
            // Qualifier 1 maps to 0 (closed) and 2 to 1 (open). This assignment is unconditional,
            // so it also replaces a tray state taken earlier from mode data.
            if (u.code == 0x3A && (u.qualifier == 1 || u.qualifier == 2))
                u.tray = u.qualifier - 1;
        } else if (sscanf(line.c_str(), "Mode Sense Data %x %x %x", &a, &b, &c) == 3 &&
                   u.tray == -1 && c > 0)
            u.tray = static_cast<int>(c & 1);
    }
    return u;
}

ProgramResult poll(const Drives& drives, const std::string& drive) {
    return drives.run("cdrecord", {"dev=" + drives.device(drive), "-inq", "-V"});
}

} // namespace

TEST_F(SimTest, TestUnitReadyTraces) {
    struct Case {
        const char* name;
        bool eject;
        bool close;
        int finished;
        int code;
        int qualifier;
        const char* text;
        int tray;
    } cases[] = {
        {"medium loaded", false, false, 1, 0, 0, "", 0},
        {"tray open", true, false, 0, 0x3A, 2, "medium not present - tray open", 1},
        {"tray closed, no medium", true, true, 0, 0x3A, 1, "medium not present - tray closed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drives.insertBlank("cd", "CD-R");
        // Closing after an eject leaves the drive shut but empty, which is how the third case gets
        // qualifier 1 instead of 2.
        if (c.eject)
            drives.eject("cd");
        if (c.close)
            drives.close("cd");
        ProgramResult r = poll(drives, "cd");
        // The inquiry run itself succeeds even with no medium; readiness has to be read from the
        // trace, not from the exit code.
        EXPECT_EQ(r.exitCode, 0) << r.all();
        UnitReady u = unitReady(r.out);
        EXPECT_EQ(u.finished, c.finished) << r.out;
        EXPECT_EQ(u.code, c.code);
        EXPECT_EQ(u.qualifier, c.qualifier);
        EXPECT_EQ(u.text, c.text);
        EXPECT_EQ(u.tray, c.tray);
        EXPECT_TRUE(hasLine(r.out, "Sense Key: 0x2 Not Ready") == (c.code != 0));
    }
    // A tool that opens the drive for data pulls the tray in, like the kernel does.
    drives.insertBlank("cd", "CD-R");
    drives.eject("cd");
    // A different medium type goes in here, so that the CD-RW seen after "-toc" proves the tray
    // came back with this disc.
    drives.insertBlank("cd", "CD-RW");
    drives.run("cdrecord", {"dev=" + drives.device("cd"), "-eject"});
    EXPECT_EQ(drives.status("cd")["tray"], "open");
    drives.run("cdrecord", {"dev=" + drives.device("cd"), "-toc"});
    EXPECT_EQ(drives.status("cd")["tray"], "closed");
    EXPECT_EQ(drives.status("cd")["medium"], "CD-RW");
    // An explicit "-load" must also bring the disc back, and the next poll then finds the unit
    // ready.
    drives.run("cdrecord", {"dev=" + drives.device("cd"), "-eject"});
    EXPECT_TRUE(drives.run("cdrecord", {"dev=" + drives.device("cd"), "-load"}).ok());
    EXPECT_EQ(unitReady(poll(drives, "cd").out).finished, 1);
}

TEST_F(SimTest, MediumBecomesReadyAfterItsPolls) {
    drives.insertBlank("cd", "CD-R");
    // The number is how many polls will find the unit not ready: two report 0x04/0x01 and the
    // third succeeds.
    drives.fault("cd", "not-ready", 2);
    for (int i = 0; i < 2; i++) {
        UnitReady u = unitReady(poll(drives, "cd").out);
        EXPECT_EQ(u.code, 0x04);
        EXPECT_EQ(u.qualifier, 0x01);
        EXPECT_EQ(u.finished, 0);
    }
    EXPECT_EQ(unitReady(poll(drives, "cd").out).finished, 1);

    // Polls running at the same time count each one off exactly once.
    drives.fault("cd", "not-ready", 5);
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element and needs no lock.
    // Growing the vector while they run would move the elements under them.
    std::vector<UnitReady> seen(8);
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&, i] { seen[i] = unitReady(poll(drives, "cd").out); });
    for (std::thread& t : threads)
        t.join();
    int becoming = 0, ready = 0;
    for (const UnitReady& u : seen) {
        becoming += u.code == 0x04 && u.qualifier == 0x01;
        ready += u.finished == 1;
    }
    // Eight polls share a count of 5, so 8 - 5 = 3 find the unit ready. A lost or doubled
    // decrement would shift both sums.
    EXPECT_EQ(becoming, 5);
    EXPECT_EQ(ready, 3);
    EXPECT_EQ(drives.status("cd")["fault"], "none");
}

TEST_F(SimTest, WriteFaultsGiveTheLinesTheServerReads) {
    struct Case {
        const char* fault;
        const char* line;
    } cases[] = {
        {"power-calibration", "Sense Code: 0x73 Qual 0x03 (power calibration area error)"},
        {"write-error", "Sense Code: 0x0C Qual 0x00 (write error)"},
        {"first-writable-address", "Cannot read first writable address"},
        {"high-speed-medium", "Trying to use high speed medium on low speed writer."},
        {"reload", "Re-load disk and hit <CR>"},
    };
    std::string iso = image(tree("src", {{"a.txt", "a\n"}}, 400000), "a.iso");
    // One argument list serves the failing and the succeeding runs, so the fault is the sole
    // difference between them.
    std::vector<std::string> write = {"dev=" + drives.device("cd"),
                                      "-tao",
                                      "-multi",
                                      "speed=8",
                                      "-v",
                                      "-data",
                                      "padsize=64s",
                                      iso};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        drives.insertBlank("cd", "CD-R");
        drives.fault("cd", c.fault);
        ProgramResult r = drives.run("cdrecord", write);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_TRUE(hasLine(r.all(), c.line)) << r.all();
        EXPECT_EQ(drives.status("cd")["fault"], "none");
        // One shot: the next medium is written.
        drives.insertBlank("cd", "CD-R");
        r = drives.run("cdrecord", write);
        EXPECT_TRUE(r.ok()) << r.all();
    }
    // The failed command's sense text is the server's error message; its CDB comes first.
    drives.insertBlank("cd", "CD-R");
    drives.fault("cd", "write-error");
    ProgramResult r = drives.run("cdrecord", write);
    std::string out = r.out;
    // 2A is the write command; the match includes the two blanks that the trace prints after the
    // colon.
    size_t cdb = out.find("CDB:  2A");
    ASSERT_NE(cdb, std::string::npos) << out;
    EXPECT_LT(cdb, out.find("Sense Code: 0x0C"));
    EXPECT_EQ(drives.status("cd")["status"], "closed"); // a spoiled disc
}

TEST_F(SimTest, ToolKilledInTheMiddleOfAWrite) {
    std::string iso = image(tree("src", {{"a.txt", "a\n"}}, 3000000), "a.iso");
    drives.insertBlank("cd", "CD-R");
    drives.fault("cd", "kill-mid-write");
    ProgramResult r = drives.run(
        "cdrecord", {"dev=" + drives.device("cd"), "speed=8", "-v", "-data", "padsize=64s", iso});
    EXPECT_EQ(r.signal, SIGKILL);
    // A progress line proves that writing had begun before the kill, and the absent "Fixating..."
    // that the run never reached its end.
    EXPECT_TRUE(hasLine(r.out, "MB written (fifo")) << r.out;
    EXPECT_FALSE(hasLine(r.out, "Fixating..."));
    EXPECT_EQ(drives.status("cd")["fault"], "none");

    drives.insertBlank("dvd", "DVD+RW");
    drives.fault("dvd", "kill-mid-write");
    ProgramCall call;
    call.mergeStderr = true;
    // With "=" and a path, growisofs writes the finished image instead of building one from a
    // directory.
    r = drives.run("growisofs", {"-Z", drives.device("dvd") + "=" + iso}, call);
    EXPECT_EQ(r.signal, SIGKILL) << r.out;
    EXPECT_FALSE(hasLine(r.out, "writing lead-out"));
}

TEST_F(SimTest, GrowisofsUnableToOpenTheDeviceOnce) {
    drives.insertBlank("dvd", "DVD+RW");
    drives.fault("dvd", "unable-to-open");
    ProgramCall call;
    call.mergeStderr = true;
    call.cwd = tree("src", {{"a.txt", "a\n"}});
    // The closing "." is the source directory and is resolved against call.cwd.
    std::vector<std::string> args = {"-Z", drives.device("dvd"), "-use-the-force-luke=notray", "-R",
                                     "."};
    ProgramResult r = drives.run("growisofs", args, call);
    EXPECT_NE(r.exitCode, 0);
    // The line must begin with the ":-(" marker, not merely contain the message; a result without
    // such a line fails here too.
    EXPECT_EQ(lineWith(r.out, "unable to open64(").rfind(":-( unable to open64(", 0), 0u) << r.out;
    r = drives.run("growisofs", args, call);
    EXPECT_TRUE(r.ok()) << r.out;
}

TEST_F(SimTest, VerificationMismatchChangesOneByteOfAFile) {
    std::string dir = tree("src", {{"a.txt", "a\n"}}, 200000);
    std::string source = readFile(dir + "/big.bin");
    std::string iso = image(dir, "a.iso");
    std::string original = readFile(iso);
    // The read back is asked for in sectors of 2048 bytes, so the size check below holds only for
    // an image that is a whole number of them.
    long long sectors = static_cast<long long>(original.size()) / 2048;

    drives.insertBlank("cd", "CD-R");
    drives.fault("cd", "verify-mismatch");
    ProgramResult r =
        drives.run("cdrecord", {"dev=" + drives.device("cd"), "speed=8", "-v", "-data", iso});
    ASSERT_TRUE(r.ok()) << r.all();
    drives.insertBlank("dvd", "DVD+RW");
    drives.fault("dvd", "verify-mismatch");
    ProgramCall call;
    call.mergeStderr = true;
    call.cwd = dir;
    // growisofs builds its own image from the directory here, so the DVD cannot be compared byte
    // by byte with a.iso. Both drives are therefore also checked through the extracted big.bin.
    r = drives.run("growisofs", {"-Z", drives.device("dvd"), "-R", "-J", "."}, call);
    ASSERT_TRUE(r.ok()) << r.out;

    std::string back = readBack("cd", sectors);
    // Fatal on purpose: the loop below indexes both strings with the same i.
    ASSERT_EQ(back.size(), original.size());
    int differing = 0;
    for (size_t i = 0; i < back.size(); i++)
        differing += back[i] != original[i];
    EXPECT_EQ(differing, 1);
    for (const char* drive : {"cd", "dvd"}) {
        SCOPED_TRACE(drive);
        ProgramCall extract;
        // "-R" makes isoinfo look names up by their Rock Ridge form, so the plain lower-case
        // "/big.bin" is found.
        extract.argv = {"isoinfo", "-i", drives.device(drive), "-R", "-x", "/big.bin"};
        ProgramResult file = runProgram(extract);
        ASSERT_TRUE(file.ok()) << file.err;
        // An equal size shows that the damage hit the file's contents and left its recorded length
        // alone.
        ASSERT_EQ(file.out.size(), source.size());
        // Comparing inside EXPECT_TRUE keeps the two file contents out of the failure message,
        // where EXPECT_NE would print them.
        EXPECT_TRUE(file.out != source) << "the file reads back unchanged";
        EXPECT_EQ(drives.status(drive)["fault"], "none");
    }
}
