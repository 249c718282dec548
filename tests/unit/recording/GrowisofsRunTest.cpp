// How a growisofs run ends when the tool falls silent: an error while it writes, the
// drive finishing once the lead-out has begun. The time-outs are shortened to seconds.
#include "JobSession.h"
#include "RecordingFixture.h"
#include "support/DaemonProcess.h"
#include "support/Thrown.h"
#include "writers/WriterStatus.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace {

// A session that copies the disc in the reader, so that growisofs needs no data.
class CopySession : public ServerPro {
public:
    CopySession(Socket* socket, int reader) : ServerPro(socket) { sourceReader = reader; }
};

class GrowisofsRun : public RecordingTest {};

struct SilenceCase {
    const char* what;
    const char* script; // what the stand-in growisofs does when it writes
    const char* thrown; // "" for a run that ends normally
    bool reloaded;      // the line after the pause was read
};

} // namespace

TEST_F(GrowisofsRun, SilenceFailsWhileWritingAndEndsTheRunInTheLeadOut) {
    int w = writerIndex("dvd");
    int r = writerIndex("cd");
    ASSERT_GE(w, 0);
    ASSERT_GE(r, 0);
    const char* progress = "echo '    1048576/2097152 (50.0%) @4.0x, remaining 0:01'\n";
    const char* leadOut = "echo '/dev/dvd: writing lead-out'\n";
    const SilenceCase cases[] = {
        {"silent while writing", "exec sleep 60", "growisofs timeout", false},
        {"a pause in the lead-out longer than the writing time-out",
         "sleep 2; echo '/dev/dvd: reloading tray'; exit 0", "", true},
        {"silent for good in the lead-out: stopped, and the write counts", "exec sleep 60", "",
         false},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        bool inLeadOut = std::string(c.what).find("lead-out") != std::string::npos;
        std::string path = sandbox.path("growisofs-standin");
        writeFile(path, std::string("#!/bin/sh\n[ \"$1\" = -version ] && exec ") +
                            drives.tool("growisofs") + " \"$@\"\n" + progress +
                            (inLeadOut ? leadOut : "") + c.script + "\n");
        chmod(path.c_str(), 0755);
        sandbox.set("growisofsSimulationPath", path);
        load();

        JobSession job([r](Socket* s) { return std::make_unique<CopySession>(s, r); });
        job.holdWriter(w).dvdSource = 0;
        job.server().setGrowisofsTimeouts(1, 5);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(thrownMessage([&] { job.server().growisofs(job.drive()); }), c.thrown);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        EXPECT_TRUE(job.hasLine("HINT percentDone 50.000000"));
        EXPECT_EQ(job.hasLine("HINT fixating"), inLeadOut);
        // The capacity hint closes every run that was not an error.
        EXPECT_EQ(!job.linesWith("HINT capacity ").empty(), *c.thrown == '\0');
        EXPECT_EQ(job.drive().trayReloaded, c.reloaded);
    }
}

// "cancel" while growisofs writes stops it at once and spoils the disc; once the lead-out
// has begun the disc is finished and the client is told that it was too late.
TEST_F(GrowisofsRun, CancelStopsTheWriteButNotTheLeadOut) {
    int w = writerIndex("dvd");
    int r = writerIndex("cd");
    ASSERT_GE(w, 0);
    ASSERT_GE(r, 0);
    struct Case {
        const char* what;
        const char* script; // after the progress line
        int state;          // the drive's state when the client cancels
        const char* thrown;
    } cases[] = {
        {"while writing", "exec sleep 60", writerWriting, "writing cancelled: the disc is spoiled"},
        {"in the lead-out", "echo '/dev/dvd: writing lead-out'; sleep 3; exit 0", writerFixating,
         ""},
    };
    const std::string tooLate =
        "INFO Too late to cancel: the disc is being fixated and will be finished.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = sandbox.path("growisofs-standin");
        writeFile(path, std::string("#!/bin/sh\n[ \"$1\" = -version ] && exec ") +
                            drives.tool("growisofs") + " \"$@\"\n" +
                            "echo '    1048576/2097152 (50.0%) @4.0x, remaining 0:01'\n" +
                            c.script + "\n");
        chmod(path.c_str(), 0755);
        sandbox.set("growisofsSimulationPath", path);
        load();

        JobSession job([r](Socket* s) { return std::make_unique<CopySession>(s, r); });
        job.holdWriter(w).dvdSource = 0;
        std::thread client([&] {
            if (waitFor([&] { return writerStatus[w].state.load() == c.state; }))
                job.send("cancel\n");
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(thrownMessage([&] { job.server().growisofs(job.drive()); }), c.thrown);
        client.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(job.hasLine(tooLate), c.state == writerFixating);
    }
}
