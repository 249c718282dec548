// The reload at start-up: the daemon finds its emulated drives, tells clients their
// speed, and shows a failed check to every client until it is mended.
#include "support/DaemonProcess.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The tests compare the whole reply with this text, so host and port must match what the daemon
// puts in. The initialiser zero-fills the rest of the array and the call gets one byte less than
// its size, so even a cut-off host name stays terminated.
std::string configurationError(const Sandbox& sandbox) {
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    return "ERR Server Configuration Error - see http://" + std::string(host) + ":" +
           std::to_string(sandbox.port()) + "/ for details";
}

// Gives the whole sandbox to `uid`, links not followed.
void giveTree(const std::string& root, uid_t uid, gid_t gid) {
    // The iterator yields only what lies below the root, so the root needs its own call. A failed
    // ASSERT leaves just this function; the calling test goes on.
    ASSERT_EQ(lchown(root.c_str(), uid, gid), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

} // namespace

TEST(ReloadAtStartUp, TheDrivesAreFoundAndTheirSpeedReachesTheClient) {
    Sandbox sandbox;
    // A speed the administrator gave the DVD writer earlier, above the 52x the CD writer
    // reports: the item is kept.
    sandbox.set("device.QVBSIMDVD+-RWDW-1640-1.CD-R", "56");
    sandbox.writeConfig();
    DaemonProcess daemon(sandbox);
    daemon.start();
    ASSERT_TRUE(daemon.waitForText("writers = 2"));
    LineClient client(sandbox.port());
    const Reply& g = client.greeting();
    ASSERT_EQ(g.final, "OK connected") << daemon.output();
    // The greeting carries the highest speed among the writers: of 52 and 56 it is 56.
    EXPECT_TRUE(g.hasLine("HINT maxSpeed 56"));
    // The fastest writer comes first; both have their queue.
    EXPECT_TRUE(daemon.waitForText("CD-writer used: \"0,1,0 0,0,0\""));
    EXPECT_NE(daemon.output().find("numOfQueues = 2"), std::string::npos);
    // What the DVD writer writes is what "setMedium" accepts.
    EXPECT_EQ(client.command("setMedium DVD+RW").final, "OK ");
    // Absence proves something only once the reload is over, which the answered greeting and
    // command above show.
    EXPECT_EQ(daemon.output().find(" L1 reload(): "), std::string::npos);
}

TEST(ReloadAtStartUp, AFailedCheckShowsInTheGreetingUntilItIsMended) {
    // breakIt runs before a daemon starts and mend after that daemon's scope has ended; logged is
    // the text the failed check must leave in the output.
    struct Case {
        const char* name;
        std::function<void(Sandbox&)> breakIt;
        std::function<void(Sandbox&)> mend;
        std::string logged;
    };
    Sandbox sandbox;
    // The lambdas below hold this string by reference, so it has to outlive the cases.
    std::string spool = sandbox.path("spool");
    const Case cases[] = {
        {"missing spool directory", [&](Sandbox&) { std::filesystem::remove_all(spool); },
         [&](Sandbox&) { std::filesystem::create_directories(spool); },
         "reload(): spoolDir " + spool + " does not exist"},
        {"a cdrecord of the DVD variants",
         [](Sandbox& s) {
             s.set("cdrecordSimulationPath", "/usr/bin/wodim");
             s.writeConfig();
         },
         [](Sandbox& s) {
             s.set("cdrecordSimulationPath", std::string(QVB_BIN_DIR) + "/cdrecord-dummy");
             s.writeConfig();
         },
         "reload(): no original cdrecord"},
    };
    for (const Case& c : cases) {
        c.breakIt(sandbox);
        {
            // The inner block ends the client first and then this daemon, before the sandbox is
            // mended and a second daemon uses the same port.
            DaemonProcess daemon(sandbox);
            daemon.start();
            ASSERT_TRUE(daemon.waitForText(c.logged)) << c.name << daemon.output();
            LineClient client(sandbox.port());
            EXPECT_EQ(client.greeting().final, configurationError(sandbox)) << c.name;
            EXPECT_TRUE(client.closedByServer()) << c.name;
            // Queues are not built for a configuration that failed its checks.
            EXPECT_EQ(daemon.output().find("numOfQueues"), std::string::npos) << c.name;
        }
        // The cases share one sandbox, so each must undo its own damage or the next would fail for
        // the wrong reason.
        c.mend(sandbox);
        DaemonProcess daemon(sandbox);
        daemon.start();
        LineClient client(sandbox.port());
        EXPECT_EQ(client.greeting().final, "OK connected") << c.name << daemon.output();
    }
}

TEST(ReloadAtStartUp, AnUnprivilegedServerMustOwnItsSpool) {
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    Sandbox sandbox;
    writeFile(sandbox.path("etc/config-root"), "user=nobody\ngroup=nogroup\n");
    writeFile(sandbox.path("etc/accounts"), "");
    // Comes after the two files are written so that they change owner too. The numbers have to be
    // the IDs of nobody and nogroup on this machine.
    giveTree(sandbox.root(), 65534, 65534);
    std::string spool = sandbox.path("spool");
    // Only the directory itself goes back to root, its content does not: one wrong owner is enough
    // to fail the check.
    ASSERT_EQ(lchown(spool.c_str(), 0, 0), 0);
    {
        DaemonProcess daemon(sandbox);
        daemon.start();
        ASSERT_TRUE(daemon.waitForText("reload(): spoolDir " + spool +
                                       " or a file below it is not owned by the user \"nobody\""))
            << daemon.output();
        LineClient client(sandbox.port());
        EXPECT_EQ(client.greeting().final, configurationError(sandbox));
    }
    ASSERT_EQ(lchown(spool.c_str(), 65534, 65534), 0);
    DaemonProcess daemon(sandbox);
    daemon.start();
    ASSERT_TRUE(daemon.waitForText("writers = 2")) << daemon.output();
    LineClient client(sandbox.port());
    EXPECT_EQ(client.greeting().final, "OK connected") << daemon.output();
}

TEST(SetScheduler, GivesAProcessTheRealTimePolicyOrSaysWhyNot) {
    std::string helper = std::string(QVB_BIN_DIR) + "/setScheduler";
    // The child is merely a target whose policy can be changed. It sleeps in pause() and would
    // leave by _exit(), so it never runs the rest of the test or the parent's exit handlers.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    std::string pid = std::to_string(child);
    // Status 2 stands for arguments that cannot be parsed, 1 for a well-formed request that is
    // refused. Priority 100 is one above the Linux maximum of 99, and 999999999 is beyond any PID
    // Linux hands out.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {{pid, "RR"}, 2, "usage: setScheduler PID RR|FIFO|OTHER PRIORITY"},
        {{pid, "BATCH", "1"}, 2, "usage: setScheduler PID RR|FIFO|OTHER PRIORITY"},
        {{"x" + pid, "RR", "1"}, 2, "usage: setScheduler PID RR|FIFO|OTHER PRIORITY"},
        {{pid, "RR", "100"}, 1, "setScheduler: priority 100 out of range for RR"},
        {{"999999999", "RR", "10"}, 1, "999999999"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {helper};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        int status = runProgram(argv, out);
        // runProgram gives a wait status, so a helper killed by a signal must be ruled out before
        // its exit code is read.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
    // Raising a process to a real-time policy normally needs privileges, so other users get only
    // the refusals tested.
    if (geteuid() == 0) {
        std::string out;
        int status = runProgram({helper, pid, "RR", "10"}, out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        // Asks the kernel about the child instead of believing the helper's exit code.
        EXPECT_EQ(sched_getscheduler(child), SCHED_RR);
    }
    // Checks made while the child lives are EXPECTs, which do not return early, so this point is
    // reached and the child is killed and reaped.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
