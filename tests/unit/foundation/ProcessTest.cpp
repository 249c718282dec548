/*
 * Runs real children, mostly short shell scripts, and checks Process from the argument list to the
 * result. The usual path is to add arguments, call start(), read lines with nextLine() until
 * nullptr and fetch the outcome with getResult(); execute() does this in one call. Exit codes are
 * returned as they are, death by a signal as 1000 plus its number, and failures around the start
 * or the wait as named constants. Log settings, the program guard and environment variables are
 * shared by the whole process, so tests that change them put them back.
 */
#include "foundation/Process.h"
#include "TestConfig.h"
#include "foundation/Exception.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using processtest::LogCapture;

// /bin/sh -c script, the way every child of these tests is run.
std::unique_ptr<Process> shell(const std::string& script) {
    auto p = std::make_unique<Process>("/bin/sh");
    p->addArg("-c");
    // addArg() takes a format, so the script is passed as data; a percent sign in it stays as it
    // is.
    p->addArg("%s", script.c_str());
    return p;
}

std::vector<std::string> readAll(Process& p, int timeout = 10) {
    std::vector<std::string> lines;
    // The timeout holds for each single line and not for the whole output. Running into it throws
    // out of this function.
    while (const char* line = p.nextLine(timeout))
        lines.emplace_back(line);
    return lines;
}

bool processGone(pid_t pid) {
    // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH shows that the
    // child has ended and has been reaped as well.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

struct ResultCase {
    const char* name;
    const char* script;
    int result;
};

class ProcessResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ProcessResult, ExecuteReturnsIt) {
    EXPECT_EQ(shell(GetParam().script)->execute(), GetParam().result);
}

// SIGTERM is 15 and SIGKILL 9, which gives 1015 and 1009. These lie above the highest exit code of
// 255, so the two kinds of result cannot be confused. In the scripts, "$$" is the shell's own
// process ID.
INSTANTIATE_TEST_SUITE_P(Cases, ProcessResult,
                         ::testing::Values(ResultCase{"Success", "exit 0", 0},
                                           ResultCase{"ExitCode", "echo x; exit 3", 3},
                                           ResultCase{"HighestExitCode", "exit 255", 255},
                                           ResultCase{"KilledBySigterm", "kill -TERM $$", 1015},
                                           ResultCase{"KilledBySigkill", "kill -KILL $$", 1009}),
                         [](const ::testing::TestParamInfo<ResultCase>& info) {
                             return info.param.name;
                         });

TEST(Process, MissingProgramGivesEmptyOutputAndResult128) {
    Process p("/nonexistent/program");
    // The first argument is the working directory, the second asks for stderr apart from stdout. A
    // missing program does not make start() throw; it shows only in the result.
    p.start(nullptr, false);
    EXPECT_EQ(p.nextLine(5), nullptr);
    EXPECT_EQ(p.getResult(), Process::resultExecFailed);
}

TEST(Process, ProgramIsSearchedInPath) {
    Process p("sh");
    p.addArg("-c");
    p.addArg("echo found");
    p.start(nullptr, false);
    EXPECT_EQ(readAll(p), std::vector<std::string>{"found"});
    EXPECT_EQ(p.getResult(), 0);
}

TEST(Process, WorkingDirectory) {
    TempDir work("qvbwork");
    auto p = shell("pwd");
    p->start(work.path().c_str(), false);
    EXPECT_EQ(readAll(*p), std::vector<std::string>{work.path()});
    EXPECT_EQ(p->getResult(), 0);

    auto q = shell("echo never");
    // The missing directory has to stop the child before the script runs, hence no output and a
    // result of its own.
    q->start((work.path() + "/missing").c_str(), false);
    EXPECT_EQ(readAll(*q), std::vector<std::string>{});
    EXPECT_EQ(q->getResult(), Process::resultNoWorkDir);
}

TEST(Process, GetResultWaitsOnlyOnce) {
    auto p = shell("exit 7");
    p->start(nullptr, false);
    // The result is kept after the first call, because a child can be waited for only once.
    EXPECT_EQ(p->getResult(), 7);
    // A second wait would fail and give 256.
    EXPECT_EQ(p->getResult(), 7);
    EXPECT_EQ(p->nextLine(1), nullptr);
}

TEST(Process, NeverStartedHasNoResult) {
    Process p("/bin/true");
    // Without a child there is nothing to wait for or to signal, and cancel() has to return
    // without doing anything.
    EXPECT_EQ(p.getResult(), -1);
    EXPECT_EQ(p.terminate(), -1);
    p.cancel();
}

TEST(Process, NextLineTimesOutOnSilentChild) {
    // With exec the shell turns into sleep, so the signal reaches the process that holds the
    // output pipe. Otherwise sleep could outlive its shell and keep the pipe open.
    auto p = shell("exec sleep 30");
    p->start(nullptr, false);
    auto begin = std::chrono::steady_clock::now();
    try {
        p->nextLine(1);
        FAIL() << "no timeout";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "timeout");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // The timeout leaves the child running, and terminate() ends it with SIGTERM. The second call
    // returns the stored result.
    EXPECT_EQ(p->terminate(), 1015);
    EXPECT_EQ(p->terminate(), 1015);
}

TEST(Process, CancelStopsARunningChild) {
    auto p = shell("echo started; exec sleep 30");
    p->start(nullptr, false);
    // Waiting for this line makes sure the script is running before it is cancelled.
    ASSERT_STREQ(p->nextLine(10), "started");
    pid_t pid = p->getPid();
    p->cancel();
    // The end of the child closes the output, so reading ends without a timeout.
    EXPECT_EQ(p->nextLine(10), nullptr);
    EXPECT_EQ(p->getResult(), 1015);
    // The signal got through, so no marker file may be left behind.
    EXPECT_FALSE(fileExists(Process::cancelDirectory() + "/QVBcancel-" + std::to_string(pid)));
}

TEST(Process, CancelLeavesTheMarkerWhenTheChildCannotBeSignalled) {
    auto p = shell("exit 0");
    p->start(nullptr, false);
    pid_t pid = p->getPid();
    // Reaped behind the object's back: kill() now fails as it does for a root child.
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // In a directory of the server user alone, never in one that everybody may write to.
    std::string dir = Process::cancelDirectory();
    ASSERT_EQ(dir, processtest::logDir() + "/cancel");
    std::string marker = dir + "/QVBcancel-" + std::to_string(pid);
    // Removes a marker that an earlier run with the same process ID may have left, so the check
    // below speaks for this cancel() alone.
    unlink(marker.c_str());
    p->cancel();
    EXPECT_TRUE(fileExists(marker));
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    // The directory must be open to its owner only and belong to the user the test runs as.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_FALSE(fileExists("/tmp/QVBcancel-" + std::to_string(pid)));
    unlink(marker.c_str());
    // The child was already collected above, so the object's own wait finds none.
    EXPECT_EQ(p->getResult(), Process::resultWaitFailed);
}

TEST(Process, DestructionKillsAndReapsARunningChild) {
    // Declared outside the block, because the check has to run after the Process object has been
    // destroyed.
    pid_t pid;
    {
        auto p = shell("exec sleep 30");
        p->start(nullptr, false);
        pid = p->getPid();
        ASSERT_GT(pid, 0);
    }
    EXPECT_TRUE(processGone(pid)) << "child left running or as a zombie";
}

TEST(ProcessArgs, LimitIs255EntriesWithTheProgram) {
    Process p("/bin/echo");
    // The program takes entry 0, so 254 further arguments make 255 entries and the last one has
    // index 254.
    for (int i = 1; i <= 254; i++)
        p.addArg("%d", i);
    EXPECT_EQ(p.getArgCount(), 255);
    EXPECT_STREQ(p.getArg(254), "254");
    try {
        p.addArg("one more");
        FAIL() << "255th argument accepted";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "Process::addArg: to many args");
    }
    // The other two ways to add arguments have to respect the same limit.
    try {
        p.addArgString(emptyString.append("owned"));
        FAIL() << "255th argument accepted";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "Process::addArg: to many args");
    }
    try {
        p.addArgs("a b");
        FAIL() << "255th argument accepted";
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "Process::addArg: to many args");
    }
    EXPECT_EQ(p.getArgCount(), 255);
    // The entry behind the last one must still be nullptr, since the argument vector of exec has
    // to end with it.
    EXPECT_EQ(p.getArg(255), nullptr);
}

TEST(ProcessArgs, LongArgumentIsTruncatedTo1023Characters) {
    Process p("/bin/echo");
    p.addArg("%s", std::string(2000, 'a').c_str());
    EXPECT_EQ(std::string(p.getArg(1)), std::string(1023, 'a'));
}

TEST(ProcessArgs, ReachTheChildWordForWord) {
    auto p = shell("for a; do echo \"<$a>\"; done");
    // With "sh -c script" the first further argument becomes $0 and not part of the loop, so "sh"
    // does not appear in the output.
    p->addArg("sh");
    p->addArg("%d%%", 12);
    // addArgs() splits at blanks and tabs, drops empty pieces and uses no format: "50%s" arrives
    // unchanged, and the empty string adds nothing. addArgString() does not split, so "with blank"
    // stays one argument.
    p->addArgs("  -v\t\t-dao  ");
    p->addArgs("50%s");
    p->addArgs("");
    p->addArgString(emptyString.append("with ")->append("blank"));
    p->start(nullptr, false);
    EXPECT_EQ(readAll(*p),
              (std::vector<std::string>{"<12%>", "<-v>", "<-dao>", "<50%s>", "<with blank>"}));
    EXPECT_EQ(p->getResult(), 0);
}

TEST(ProcessEnvironment, ReachesTheChildOnlyAndReplacesAnInheritedName) {
    ASSERT_EQ(setenv("QVB_PROCESS_TEST", "inherited", 1), 0);
    auto p = shell("echo \"$QVB_PROCESS_TEST $QVB_PROCESS_ONLY\"");
    // Set twice in this test: the later value replaces the earlier one, and the child prints
    // "second".
    p->setEnvironment("QVB_PROCESS_ONLY", "first");
    p->setEnvironment("QVB_PROCESS_TEST", "child");
    p->setEnvironment("QVB_PROCESS_ONLY", "second");
    p->start(nullptr, false);
    EXPECT_EQ(readAll(*p), std::vector<std::string>{"child second"});
    EXPECT_EQ(p->getResult(), 0);
    // The settings must not leak into the environment of the parent.
    EXPECT_STREQ(getenv("QVB_PROCESS_TEST"), "inherited");
    EXPECT_EQ(getenv("QVB_PROCESS_ONLY"), nullptr);
    unsetenv("QVB_PROCESS_TEST");
}

TEST(ProcessIo, SeparatedStderrGoesToTheLinesAndStdoutStaysRaw) {
    auto p = shell("echo out; echo err >&2");
    p->start(nullptr, true);
    EXPECT_EQ(readAll(*p), std::vector<std::string>{"err"});
    // The child can end before its stdout is read: the few bytes fit into the pipe and stay
    // readable afterwards.
    EXPECT_EQ(p->getResult(), 0);
    std::string out;
    char buffer[64];
    ssize_t n;
    while ((n = p->readStdout(buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    // 0 is the end of the output; a negative value would be a failed read.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, "out\n");
}

TEST(ProcessIo, OneChildFeedsAnother) {
    auto producer = shell("printf 'a\\nb\\n'");
    producer->start(nullptr, true);
    auto consumer = shell("tr a-z A-Z");
    // The consumer gets a duplicate, so the producer keeps a descriptor of its own.
    consumer->setStdinSource(dup(producer->stdoutReadFd()));
    consumer->start(nullptr, false);
    EXPECT_EQ(readAll(*consumer), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(consumer->getResult(), 0);
    EXPECT_EQ(producer->getResult(), 0);
}

TEST(ProcessIo, OtherChildrenDoNotKeepTheStdinOpen) {
    auto reader = shell("cat");
    reader->start(nullptr, false);
    // Started while the write end of the first child's stdin is open. If this child inherited a
    // copy, closeStdin() below would not end the input of "cat" for the next 30 seconds.
    auto other = shell("exec sleep 30");
    other->start(nullptr, false);
    ASSERT_EQ(reader->writeStdin("x\n", 2), 2);
    reader->closeStdin();
    EXPECT_EQ(reader->stdinWriteFd(), -1);
    ASSERT_STREQ(reader->nextLine(10), "x");
    // Throws "timeout" when the second child inherited the write end.
    EXPECT_EQ(reader->nextLine(10), nullptr);
    EXPECT_EQ(reader->getResult(), 0);
}

TEST(ProcessIo, StreamingThroughAChild) {
    auto p = shell("cat");
    p->start(nullptr, true);
    // More than a pipe usually holds. Writing everything before reading would block both sides, so
    // the loop reads and writes in turns.
    std::string input(200000, 'q');
    std::string output;
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        ASSERT_GT(p->waitForIo(), 0);
        char buffer[8192];
        ssize_t n = p->readStdout(buffer, sizeof buffer);
        // "cat" ends its output only after its stdin has been closed, so this point is reached
        // once everything has been sent.
        if (n == 0)
            break;
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        // Also reached when the read gave a negative value, since there may be no output before
        // more input has been sent.
        if (p->stdinWriteFd() >= 0) {
            if (sent == input.size()) {
                p->closeStdin();
                continue;
            }
            ssize_t w = p->writeStdin(input.data() + sent, input.size() - sent);
            // A write may take only a part or nothing; the next round goes on from what was really
            // sent.
            if (w > 0)
                sent += static_cast<size_t>(w);
        }
    }
    EXPECT_EQ(output, input);
    EXPECT_EQ(p->getResult(), 0);
}

TEST(ProcessIo, WritingToAnEndedChildGivesEpipe) {
    auto p = shell("exit 0");
    p->start(nullptr, false);
    // Waiting first makes sure that nobody holds the read end any more when the write below is
    // tried.
    EXPECT_EQ(p->getResult(), 0);
    errno = 0;
    EXPECT_EQ(p->writeStdin("data", 4), -1);
    EXPECT_EQ(errno, EPIPE);
    // A SIGPIPE held back during the write must not stay pending, or it would strike as soon as it
    // is let through again.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// Output logs and traces.
class ProcessLog : public ::testing::Test {
protected:
    // The log settings outlast a test, so the level goes back to 5 for the ones that follow.
    void TearDown() override { processtest::configureLog(5); }
};

TEST_F(ProcessLog, LinesGoToTheServerLogUpToLevel9) {
    LogCapture log;
    std::string file = processtest::dir() + "/out9/tool.log";
    auto p = shell("echo hello");
    p->setOutputLog(file.c_str());
    p->start(nullptr, false);
    readAll(*p);
    char expected[32];
    // Lines of a child carry "S" and its process ID with at least five digits, for example
    // "S00042" for 42.
    snprintf(expected, sizeof expected, " L5 S%05d hello\n", p->getPid());
    EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
    // An output log was named, but at level 5 it must not even be created.
    EXPECT_FALSE(fileExists(file));
}

TEST_F(ProcessLog, LinesGoToTheFileAboveLevel9) {
    processtest::configureLog(10);
    // This test does not create the directories "out10/a" itself; they have to come into being
    // with the log file.
    std::string file = processtest::dir() + "/out10/a/tool.log";
    auto p = shell("echo hello; echo world");
    p->setOutputLog(file.c_str());
    EXPECT_EQ(p->execute(), 0);
    EXPECT_EQ(readFile(file), "hello\nworld\n");
}

TEST_F(ProcessLog, CommandLine) {
    LogCapture log;
    Process p("/bin/echo");
    // Ten arguments bring the index to two digits, which shows that the numbers are aligned to the
    // right.
    for (const char* arg : {"a", "b", "-v", "d", "e", "f", "g", "h", "i", "j"})
        p.addArg("%s", arg);
    p.logCommandLine();
    std::string text = log.text();
    EXPECT_NE(text.find(" L4 Process: \"/bin/echo\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L4        3: \"-v\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L4       10: \"j\"\n"), std::string::npos) << text;
}

struct MarkerCase {
    const char* name;
    const char* program;
    const char* workDir;
    const char* markers;
};

// Takes the TearDown of ProcessLog along, which the debug items set in the test need.
class ChildMarkers : public ProcessLog, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(ChildMarkers, RecordHowFarTheChildCame) {
    processtest::configureLog(5, "threads Process::start");
    Process p(GetParam().program);
    p.start(GetParam().workDir, false);
    readAll(p);
    // The child has ended after this, so its marker file is complete when it is read.
    p.getResult();
    EXPECT_EQ(readFile(processtest::logDir() + "/childs/" + std::to_string(p.getPid())),
              GetParam().markers);
}

// The numbers tell how far the child came: a working directory that cannot be entered ends them
// after 3, a successful exec after 4, and only a failed exec adds 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildMarkers,
    ::testing::Values(MarkerCase{"Executed", "/bin/true", nullptr, "1\n2\n3\n4\n"},
                      MarkerCase{"ExecFailed", "/nonexistent", nullptr, "1\n2\n3\n4\n5\n"},
                      MarkerCase{"NoWorkDir", "/bin/true", "/nonexistent", "1\n2\n3\n"}),
    [](const ::testing::TestParamInfo<MarkerCase>& info) { return info.param.name; });

TEST_F(ProcessLog, NoMarkersWithoutTheDebugItem) {
    Process p("/bin/true");
    EXPECT_EQ(p.execute(), 0);
    EXPECT_FALSE(fileExists(processtest::logDir() + "/childs/" + std::to_string(p.getPid())));
}

} // namespace

namespace {
std::string refuseBin(const char* path) {
    // A guard returns the reason for a refusal, or an empty string to let the program run.
    // Searching backwards from position 0 tests whether the path begins with the given text.
    return std::string(path).rfind("/bin/", 0) == 0 || std::string(path).rfind("/usr/bin/", 0) == 0
               ? std::string("The program ") + path + " is not run: refused here"
               : "";
}
} // namespace

// The server's guard is asked before every start, with the program that would run.
TEST(Process, TheProgramGuardRefusesBeforeAnythingRuns) {
    // The guard holds for every Process object, not for one. It is taken away again right after
    // the attempt, or the second half of this test would be refused too.
    Process::setProgramGuard(&refuseBin, "/config/error/programs.html");
    Process refused("sh");
    refused.addArg("-c");
    refused.addArg("exit 0");
    std::string message;
    std::string page;
    try {
        // If the start were not refused, the message would stay empty and the checks below would
        // fail.
        refused.start(nullptr, false);
    } catch (Exception* e) {
        message = e->getMessage().cString();
        page = e->getPage().cString();
        delete e;
    }
    Process::setProgramGuard(nullptr, "");
    EXPECT_EQ(message.rfind("The program /", 0), 0u) << message;
    // The program was given as plain "sh", but the message holds a path: the guard is asked with
    // the program found by the search.
    EXPECT_NE(message.find("/sh is not run: refused here"), std::string::npos) << message;
    EXPECT_EQ(page, "/config/error/programs.html");
    // No process ID was assigned, so no child was created.
    EXPECT_EQ(refused.getPid(), -1);
    // Without a guard the same program runs.
    Process allowed("sh");
    allowed.addArg("-c");
    allowed.addArg("exit 3");
    allowed.start(nullptr, false);
    EXPECT_EQ(allowed.getResult(), 3);
}
