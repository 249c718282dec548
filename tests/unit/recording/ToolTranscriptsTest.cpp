// The parsers reading what the tools a site runs really print: the transcripts under
// tests/fixtures/tools (captured from the installed tools, or written where a tool is
// not in Debian or needs a real drive, as each file's header says).
#include "JobSession.h"
#include "RecordingFixture.h"
#include "recording/Cdrdao.h"
#include "recording/Cdrecord.h"
#include "support/DaemonProcess.h"
#include "support/Thrown.h"
#include "writers/MediumInfo.h"
#include "writers/WriterStatus.h"

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A transcript: the tool's output lines without the "## " header.
std::vector<std::string> transcript(const std::string& name) {
    std::ifstream in(std::string(QVB_SOURCE_DIR) + "/tests/fixtures/tools/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("## ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// The transcript's output as a shell here-document, for a stand-in tool.
std::string printed(const std::string& name) {
    std::string text = "cat <<'EOF'\n";
    for (const std::string& line : transcript(name))
        text += line + "\n";
    return text + "EOF\n";
}

class ToolTranscripts : public RecordingTest {
protected:
    // A Cdrecord parser fed the whole transcript (what it throws is returned, "" if nothing).
    std::string feed(Cdrecord& parser, const std::string& name) {
        for (const std::string& line : transcript(name)) {
            std::string thrown = thrownMessage([&] { parser.parseLine(line.c_str()); });
            if (!thrown.empty())
                return thrown;
        }
        return "";
    }

    // A tool for the writer that prints `script`'s output for runs with `when` among
    // their arguments and is the emulator otherwise.
    void standInCdrecord(const std::string& when, const std::string& script) {
        std::string path = sandbox.path("cdrecord-standin");
        writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = " + when + " ]; then\n" +
                            script + "fi; done\nexec " + drives.tool("cdrecord") + " \"$@\"\n");
        chmod(path.c_str(), 0755);
        sandbox.set("cdrecordSimulationPath", path);
        load();
    }

    // A data session held on the CD writer.
    void dataSession(JobSession& job) {
        job.run({"newSession", "putFile readme.txt 6 644 0", "hello"});
        job.holdWriter(writerIndex("cd"));
    }
};

} // namespace

TEST_F(ToolTranscripts, AFailedRunSaysWhyInTheToolsOwnWords) {
    struct Case {
        const char* transcript;
        const char* error; // errorText, "(null)" when none
    };
    const Case cases[] = {
        // The documented text where one exists.
        {"cdrskin-1.5.4-write-does-not-fit.txt", "may not fit"},
        {"cdrskin-1.5.4-write-multi-unmarkable.txt",
         "-multi cannot leave a recognizable end mark on this media."},
        {"cdrskin-1.5.4-write-unsuitable.txt",
         "Write job parameters are unsuitable Reason: SAO: no SAO offered by drive and media, "
         "TAO: no TAO offered by drive and media"},
        {"cdrskin-1.5.4-no-permission.txt",
         "dev=stdio:... works only with option --allow_emulated_drives"},
        {"wodim-1.1.11-write-no-drive.txt", "No such file or directory.; Cannot open SCSI driver!"},
        // Warnings of a run that went well are no reason.
        {"cdrtools-3.02a09-write-multi.txt", "(null)"},
    };
    for (const Case& c : cases) {
        MediumInfo medium;
        Cdrecord parser(0, &medium);
        EXPECT_EQ(feed(parser, c.transcript), "") << c.transcript;
        const char* error = parser.errorText();
        EXPECT_STREQ(error == nullptr ? "(null)" : error, c.error) << c.transcript;
    }
}

TEST_F(ToolTranscripts, MultiSessionNumbersAreFoundAfterBannersAndWarnings) {
    struct Case {
        const char* transcript;
        bool found;
        int start;
        int next;
    };
    const Case cases[] = {
        {"cdrskin-1.5.4-msinfo-appendable.txt", true, 0, 192},
        {"cdrskin-1.5.4-msinfo-two-sessions.txt", true, 0, 384},
        {"cdrtools-3.02a09-msinfo.txt", true, 0, 11702},
        {"cdrskin-1.5.4-msinfo-blank.txt", false, 0, 0},
        {"wodim-1.1.11-msinfo-no-drive.txt", false, 0, 0},
        // "0,0,0" is a bus address, "1,0 MB" no answer either.
        {"genisoimage-1.1.11-previous-session-bus-address.txt", false, 0, 0},
    };
    for (const Case& c : cases) {
        bool found = false;
        int start = 0;
        int next = 0;
        for (const std::string& line : transcript(c.transcript))
            if (!found)
                found = Cdrecord::msinfoLine(line.c_str(), start, next);
        EXPECT_EQ(found, c.found) << c.transcript;
        EXPECT_EQ(start, c.start) << c.transcript;
        EXPECT_EQ(next, c.next) << c.transcript;
    }
    int start = 0, next = 0;
    EXPECT_FALSE(Cdrecord::msinfoLine("0,0,0", start, next));
    EXPECT_FALSE(Cdrecord::msinfoLine("Track 01: 1,5", start, next));
}

TEST_F(ToolTranscripts, WhatTheDriveRunsTellOfTheDisc) {
    struct Case {
        const char* transcript;
        int discStatus;
        bool traced;
        bool capacity;
    };
    const Case cases[] = {
        {"cdrskin-1.5.4-atip-blank.txt", Cdrecord::discBlank, false, false},
        {"cdrskin-1.5.4-atip-appendable.txt", Cdrecord::discAppendable, false, false},
        {"cdrskin-1.5.4-toc-appendable.txt", Cdrecord::discAppendable, false, false},
        {"cdrskin-1.5.4-inq-V.txt", -1, false, false},
        {"cdrtools-3.02a09-write-multi.txt", -1, false, true},
    };
    for (const Case& c : cases) {
        MediumInfo medium;
        Cdrecord parser(0, &medium);
        EXPECT_EQ(feed(parser, c.transcript), "") << c.transcript;
        EXPECT_EQ(parser.getDiscStatus(), c.discStatus) << c.transcript;
        EXPECT_EQ(parser.commandsTraced(), c.traced) << c.transcript;
        EXPECT_EQ(parser.capacityReported(), c.capacity) << c.transcript;
    }
}

TEST_F(ToolTranscripts, StartOfWritingOfEveryDialect) {
    struct Case {
        const char* transcript;
        int speed;
        int single;
    };
    const Case cases[] = {
        // "CD/DVD/BD" of the current cdrtools, and a fractional speed.
        {"cdrtools-3.02a09-write-multi.txt", 16, 0},
        // No capacity line at all: a multi-session write must not be turned into a
        // closing one ("restartWithoutMulti") for a figure the tool never gave.
        {"cdrskin-1.5.4-write-cd-multi.txt", 8, 0},
        {"cdrskin-1.5.4-write-first-session.txt", 8, 1},
    };
    for (const Case& c : cases) {
        MediumInfo medium;
        medium.singleSession = -1;
        Cdrecord parser(0, &medium);
        EXPECT_EQ(feed(parser, c.transcript), "") << c.transcript;
        EXPECT_EQ(medium.writeSpeed.load(), c.speed) << c.transcript;
        EXPECT_EQ(medium.singleSession.load(), c.single) << c.transcript;
    }
    // The same multi-session write with a capacity reported too small is restarted.
    MediumInfo medium;
    Cdrecord parser(0, &medium);
    parser.parseLine("Blocks total: 359846 Blocks current: 10000 Blocks remaining: 8358");
    parser.parseLine("Starting to write CD/DVD/BD at speed  16.0 in real TAO mode for multi "
                     "session.");
    EXPECT_EQ(thrownMessage([&] { parser.parseLine("Last chance to quit, starting real write"); }),
              "restartWithoutMulti");
}

TEST_F(ToolTranscripts, CdrdaoProgressWithBothBuffers) {
    Cdrdao cdrdao("cdrdao", nullptr);
    std::vector<int> buffers;
    for (const std::string& line : transcript("cdrdao-1.2.4-copy-progress.txt")) {
        cdrdao.parseLine(line.c_str());
        if (cdrdao.getLineKind() == 1)
            buffers.push_back(cdrdao.getBufferPercent());
    }
    EXPECT_EQ(buffers, (std::vector<int>{100, 97, 100}));
    EXPECT_EQ(cdrdao.getWrittenMB(), 22);
    EXPECT_EQ(cdrdao.getTotalMB(), 22);
}

TEST_F(ToolTranscripts, TheSizeRunReadsABareNumber) {
    // xorrisofs answers "-print-size" with the number alone on standard output.
    sandbox.set("mkisofsInternalPath", "/usr/bin/xorrisofs");
    if (access("/usr/bin/xorrisofs", X_OK) != 0)
        GTEST_SKIP() << "xorrisofs is not installed (package xorriso)";
    load();
    JobSession job;
    dataSession(job);
    job.server().run_mkisofs(job.drive());
    EXPECT_GT(writerStatus[writerIndex("cd")].medium.imageSectors.load(), 100);
}

TEST_F(ToolTranscripts, MkisofsThatCannotReadThePreviousSessionSaysSo) {
    std::string path = sandbox.path("mkisofs-standin");
    writeFile(path, "#!/bin/sh\n[ \"$1\" = -version ] && exec /usr/bin/genisoimage -version\n" +
                        printed("genisoimage-1.1.11-previous-session-missing.txt") + "exit 2\n");
    chmod(path.c_str(), 0755);
    sandbox.set("mkisofsInternalPath", path);
    load();
    JobSession job;
    dataSession(job);
    EXPECT_EQ(thrownMessage([&] { job.server().run_mkisofs(job.drive()); }),
              "can't make CD-image: No such file or directory. Unable to open previous "
              "session image '/dev/sr0'.");
}

TEST_F(ToolTranscripts, AnAppendWhosePreviousSessionCannotBeReadMakesNoImage) {
    standInCdrecord("-msinfo", printed("cdrskin-1.5.4-msinfo-blank.txt") + "exit 12\n");
    drives.insertBlank("cd", "CD-R");
    JobSession job;
    dataSession(job);
    MediumInfo& medium = writerStatus[writerIndex("cd")].medium;
    // The medium check found sessions on it.
    medium.blank = 0;
    EXPECT_EQ(thrownMessage([&] { job.server().run_mkisofs(job.drive()); }),
              "Cannot read the multi-session info of the disc: -msinfo can only operate on "
              "appendable (i.e. -multi) discs");
    EXPECT_FALSE(job.hasLine("HINT msinfo 0 0"));
    // A blank disc has nothing to continue: a first session is made.
    medium.blank = 1;
    medium.multiSessionStart = -1;
    medium.nextSession = -1;
    job.server().run_mkisofs(job.drive());
}

TEST_F(ToolTranscripts, TheEmulatorSpeaksEachDialectAsTheRealToolDoes) {
    struct Case {
        const char* dialect;
        std::vector<std::string> args;
        bool appendable; // the medium holds a session (else it is blank)
        const char* transcript;
        bool failed = false; // a failed run: its reason must read the same
    };
    const Case cases[] = {
        {"cdrskin", {"-atip"}, false, "cdrskin-1.5.4-atip-blank.txt"},
        {"cdrskin", {"-toc"}, true, "cdrskin-1.5.4-toc-appendable.txt"},
        {"cdrskin", {"-inq", "-V"}, false, "cdrskin-1.5.4-inq-V.txt"},
        {"cdrskin", {"-msinfo"}, false, "cdrskin-1.5.4-msinfo-blank.txt", true},
        {"cdrskin", {"-msinfo"}, true, "cdrskin-1.5.4-msinfo-appendable.txt"},
        {"cdrtools", {"-msinfo"}, true, "cdrtools-3.02a09-msinfo.txt"},
    };
    std::string image = sandbox.path("session.iso");
    std::string out;
    ASSERT_EQ(runProgram({"/usr/bin/genisoimage", "-quiet", "-o", image, sandbox.configDir()}, out),
              0)
        << out;
    // What the parser makes of a run: the facts the server acts on.
    auto facts = [](const std::vector<std::string>& lines, bool failed) {
        MediumInfo medium;
        Cdrecord parser(0, &medium);
        bool numbers = false;
        int start = 0, next = 0;
        for (const std::string& line : lines) {
            parser.parseLine(line.c_str());
            numbers = numbers || Cdrecord::msinfoLine(line.c_str(), start, next);
        }
        return std::to_string(parser.getDiscStatus()) +
               " traced=" + std::to_string(parser.commandsTraced()) +
               " capacity=" + std::to_string(parser.capacityReported()) +
               " numbers=" + std::to_string(numbers) +
               (failed ? " reason=" + parser.toolReason() : "");
    };
    for (const Case& c : cases) {
        if (c.appendable)
            drives.insertImage("cd", "CD-R", image, true);
        else
            drives.insertBlank("cd", "CD-R");
        ProgramCall call;
        call.mergeStderr = true;
        call.env = {"QVBSIM_DIALECT=" + std::string(c.dialect)};
        std::vector<std::string> args = {"dev=" + drives.device("cd")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = drives.run("cdrecord", args, call);
        std::vector<std::string> lines;
        std::stringstream text(r.out);
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        EXPECT_EQ(facts(lines, c.failed), facts(transcript(c.transcript), c.failed))
            << c.dialect << " " << c.transcript << "\n"
            << r.out;
    }
}
