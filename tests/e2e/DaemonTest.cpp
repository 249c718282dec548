// The daemon started from its binary in a temporary installation.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/HttpClient.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

TEST(DaemonStartUp, ForegroundWritesBannerUidLineAndPidFile) {
    Sandbox sandbox;
    DaemonProcess daemon(sandbox);
    daemon.start();
    ASSERT_TRUE(daemon.waitForText("uid = "));
    std::string out = daemon.output();
    // The banner ends with the date and the time in hours and minutes, no seconds.
    EXPECT_TRUE(std::regex_search(
        out, std::regex(R"(T\d{5} L1 \*\*\* QVBserver Pro \S+, \d{4}-\d\d-\d\d \d\d:\d\d\n)")))
        << out;
    std::string ids =
        "uid = " + std::to_string(getuid()) + ", euid = " + std::to_string(geteuid()) +
        ", gid = " + std::to_string(getgid()) + ", egid = " + std::to_string(getegid());
    EXPECT_NE(out.find(ids), std::string::npos) << out;
    EXPECT_EQ(readFile(daemon.pidFile()), std::to_string(daemon.pid()) + "\n");
    int status = daemon.stop();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(daemon.output().find("sigTermHandler: preparing for termination"), std::string::npos);
}

TEST(DaemonStartUp, UnknownArgumentPrintsUsageAndExitsZero) {
    std::string out;
    int status = runProgram({DaemonProcess::binary(), "--fg", "--bogus"}, out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out,
              "QVBserver Pro " QVB_VERSION "\nUsage: " + DaemonProcess::binary() +
                  " [options]\n\t--config=FILE\tthe configuration file to use\n"
                  "\t--fg\t\tdo not go to the background\n\t--stdout\twrite the log to stdout\n\n");
}

TEST(DaemonStartUp, DetachesWithoutForeground) {
    Sandbox sandbox;
    std::string pidFile = sandbox.path("QVBserver.pid");
    std::vector<std::string> environment = sandbox.environment();
    environment.push_back("QVBserverConfig=" + sandbox.configFile());
    environment.push_back("pidFile=" + pidFile);
    int status =
        runProgramToFile({DaemonProcess::binary()}, sandbox.path("daemon.out"), environment);
    // The parent returns at once; the child keeps serving.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(waitFor([&] { return readFile(pidFile).size() > 1; }));
    pid_t child = std::stoi(readFile(pidFile));
    EXPECT_TRUE(waitFor([&] { return LineClient::canConnect(sandbox.port()); }));
    {
        LineClient client(sandbox.port());
        EXPECT_EQ(client.greeting().final, "OK connected");
    }
    kill(child, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return kill(child, 0) != 0; }));
    // Without --stdout the log goes to the log file.
    EXPECT_NE(readFile(sandbox.logFile()).find("*** QVBserver Pro"), std::string::npos);
}

// A daemon that cannot become its configured user and group must not go on as whoever
// started it: here an ordinary user is told to become root.
TEST(DaemonStartUp, AFailedSwitchOfUserEndsTheStart) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the test starts the daemon as another user, which needs root";
    TempDir dir("qvbdrop");
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string config = dir.file("config");
    writeFile(config, "portNo = " + std::to_string(Sandbox::freePort()) +
                          "\nuser = root\ngroup = root\nlogDir = " + dir.path() + "\n");
    chmod(config.c_str(), 0644);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        gid_t nogroup = 65534;
        if (setgroups(1, &nogroup) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        std::string program = DaemonProcess::binary();
        std::string option = "--config=" + config;
        execl(program.c_str(), program.c_str(), option.c_str(), "--fg", "--stdout",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status << text;
    EXPECT_NE(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(text.find("QVBserver: setgid(0) failed: Operation not permitted, not started"),
              std::string::npos)
        << text;
    // It never got as far as serving.
    EXPECT_EQ(text.find("*** QVBserver Pro"), std::string::npos) << text;
}

TEST(DaemonSignals, HangUpReopensTheLogAfterItWasRenamed) {
    Sandbox sandbox;
    DaemonProcess daemon(sandbox);
    daemon.start({"--fg"});
    ASSERT_TRUE(daemon.waitForText("uid = ", 15s, sandbox.logFile()));
    std::filesystem::rename(sandbox.logFile(), sandbox.logFile() + ".old");
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.waitForText("sigHupHandler: reopening the log file", 15s,
                                   sandbox.logFile() + ".old"));
    { LineClient client(sandbox.port()); }
    // Lines after the reopen land in the new file.
    EXPECT_TRUE(daemon.waitForText("Server::Server started", 15s, sandbox.logFile()));
    EXPECT_EQ(readFile(sandbox.logFile() + ".old").find("Server::Server started"),
              std::string::npos);
}

namespace {
struct CrashCase {
    int signal;
    const char* line;
};

class DaemonCrash : public ::testing::TestWithParam<CrashCase> {};
} // namespace

// A crash must not report success: whatever supervises the daemon sees the signal.
TEST_P(DaemonCrash, EndsWithTheSignalsStatusAfterItsLogLine) {
    // The default action of these signals may dump core; no core file is wanted here.
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Sandbox sandbox;
    DaemonProcess daemon(sandbox);
    daemon.start();
    { LineClient client(sandbox.port()); }
    daemon.signal(GetParam().signal);
    int status = 0;
    ASSERT_TRUE(daemon.waitForExit(status, 15s));
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);
    std::string line = std::string(R"(\n\d{6} T\d{5} L1 )") + GetParam().line + "\n";
    EXPECT_TRUE(std::regex_search(daemon.output(), std::regex(line))) << daemon.output();
}

INSTANTIATE_TEST_SUITE_P(
    FatalSignals, DaemonCrash,
    testing::Values(CrashCase{SIGABRT, "sigAbrtHandler: preparing for termination"},
                    CrashCase{SIGBUS, "sigBusHandler: preparing for termination"},
                    CrashCase{SIGSEGV, "sigSegvHandler: preparing for termination"}),
    [](const testing::TestParamInfo<CrashCase>& info) {
        return std::string(sigabbrev_np(info.param.signal));
    });

// SIGTERM while many connections keep the log busy, the accept loop's included (new
// connections arrive all the time): the daemon ends normally every time, with its
// line, and no thread is left waiting for a lock that an interrupted one holds.
TEST(DaemonSignals, TerminationDuringHeavyLoggingEndsCleanlyEveryTime) {
    for (int run = 0; run < 5; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        Sandbox sandbox;
        sandbox.set("logLevel", "5");
        sandbox.set("maxOpenConnections", "20");
        DaemonProcess daemon(sandbox);
        daemon.start();
        std::atomic<bool> stop{false};
        std::atomic<int> connected{0};
        std::atomic<int> answered{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 8; i++) {
            clients.emplace_back([&] {
                try {
                    LineClient client(sandbox.port(), LineClient::Entry::qvbp, 5s);
                    connected++;
                    while (!stop.load() && client.command("user someone extra").ok())
                        answered++;
                } catch (const std::exception&) {
                    // A client that cannot connect leaves `connected` short of its goal.
                }
            });
        }
        std::atomic<int> arrivals{0};
        for (int i = 0; i < 4; i++) {
            clients.emplace_back([&] {
                while (!stop.load()) {
                    try {
                        LineClient client(sandbox.port(), LineClient::Entry::qvbp, 5s);
                        if (client.command("noop").ok())
                            arrivals++;
                    } catch (const std::exception&) {
                        // Refused or cut off by the end of the daemon.
                    }
                }
            });
        }
        bool busy = waitFor(
            [&] { return connected.load() == 8 && answered.load() > 400 && arrivals.load() > 20; });
        int status = daemon.stop(15s);
        stop = true;
        for (std::thread& t : clients)
            t.join();
        ASSERT_TRUE(busy);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_NE(daemon.output().find("sigTermHandler: preparing for termination"),
                  std::string::npos);
    }
}

namespace {
class Session : public DaemonFixture {
protected:
    void SetUp() override {
        sandbox.set("maxOpenConnections", "10");
        start();
    }
};
} // namespace

TEST_F(Session, GreetingCarriesVersionCapabilitiesAndGreetingFile) {
    LineClient client(sandbox.port());
    const Reply& g = client.greeting();
    ASSERT_EQ(g.final, "OK connected");
    ASSERT_FALSE(g.lines.empty());
    EXPECT_EQ(g.lines[0], "INFO QVBserver Pro " QVB_VERSION);
    for (const char* hint :
         {"HINT anonymousUse", "HINT audioCDSupport", "HINT copySupport", "HINT defaultSpeed 8 4 4",
          "HINT maxCopies 10", "HINT maxSpeed 52", "HINT maxMBTransferPerProject 800",
          "HINT verify=2", "HINT DVDSupport", "HINT saveImageAs", "HINT writeProtection"})
        EXPECT_TRUE(g.hasLine(hint)) << hint;
    EXPECT_FALSE(g.hasLine("HINT cdrdao"));
    EXPECT_FALSE(g.hasLine("HINT mp3"));
    // The greeting file was written at the first start and is sent line by line.
    EXPECT_TRUE(g.hasLine("INFO Welcome to QVBserver."));
    EXPECT_TRUE(g.hasLine("INFO This is the contents of " + sandbox.configDir() + "/greeting."));
}

TEST_F(Session, CommandsOfTheSessionAndTheirReplies) {
    LineClient client(sandbox.port());
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"client 1.2", "OK "},
        {"VM java 17", "OK "},
        {"noop", "OK "},
        {"system Linux 6.1", "OK "},
        {"user noID alice", "OK "},
        {"setProtocol", "ERR invalid"},
        {"setProtocol x5", "ERR invalid"},
        {"setProtocol 5", "OK "},
        {"frobnicate now", "ERR unknown command"},
        {"   ", "ERR empty command"},
    };
    EXPECT_EQ(client.entry().final, "ERR empty command");
    for (const Case& c : cases)
        EXPECT_EQ(client.command(c.line).final, c.reply) << c.line;
    Reply bye = client.command("quit");
    EXPECT_EQ(bye.final, "OK ");
    EXPECT_TRUE(client.closedByServer());
    ASSERT_TRUE(daemon->waitForText("connection terminated by client"));
    // The anonymous owner is made from the "system" and "user" words.
    EXPECT_TRUE(waitFor([&] {
        return readFile(sandbox.logDir() + "/connects").find("Linux-alice") != std::string::npos;
    }));
    // The unknown command left its raw line below lineStr.
    bool saved = false;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.logDir() + "/lineStr"))
        saved = saved || readFile(entry.path()).rfind("frobnicate now", 0) == 0;
    EXPECT_TRUE(saved);
}

TEST_F(Session, ControlCharactersEndTheSession) {
    LineClient client(sandbox.port());
    EXPECT_EQ(client.command("noop\tx").final, "ERR command contains control-characters");
    EXPECT_TRUE(client.closedByServer());
}

TEST_F(Session, HostileLinesDoNotDisturbOtherConnections) {
    LineClient steady(sandbox.port());
    {
        LineClient hostile(sandbox.port());
        std::string longLine(5000, 'A');
        // An overlong line is read as pieces of 1023 bytes, each an unknown command.
        hostile.sendRaw(longLine + "\n");
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(hostile.readReply().final, "ERR unknown command") << i;
        // Bytes above 127, a backslash and a "%" at the end of a word.
        EXPECT_EQ(hostile.command("system \xff\xfe\\ x%").final, "OK ");
        EXPECT_EQ(hostile.command("setProtocol 5").final, "OK ");
        EXPECT_EQ(hostile.command("user %u00e9% %zz\\").final, "OK ");
        EXPECT_EQ(hostile.command(std::string("user ") + std::string(1000, '%')).final, "OK ");
    }
    // 2000 connections opened and dropped within a second: each connect is started
    // without waiting for it and the socket closed again at once.
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(sandbox.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(steady.command("noop").final, "OK ");
    ASSERT_TRUE(daemon->running());
    // Every dropped connection's thread ends: a new session is not refused for too many users.
    EXPECT_TRUE(waitFor(
        [&] {
            LineClient late(sandbox.port());
            return late.greeting().final == "OK connected";
        },
        60s));
}

// A client that holds more connections than the daemon may open descriptors only
// delays the next ones: the accept loop waits until descriptors are free again.
TEST_F(Session, RunningOutOfDescriptorsDoesNotEndTheDaemon) {
    auto openDescriptors = [&] {
        int n = 0;
        for (auto& entry : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(daemon->pid()) + "/fd")) {
            (void)entry;
            n++;
        }
        return n;
    };
    struct rlimit limit {};
    ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    struct rlimit low = limit;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 8);
    ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    std::vector<int> held;
    // Started without waiting: connections beyond the listen backlog stay pending.
    for (int i = 0; i < 24; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0) << i;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(sandbox.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        held.push_back(fd);
    }
    // The daemon has met the limit: it accepted what it could and no more.
    EXPECT_TRUE(waitFor([&] { return openDescriptors() >= static_cast<int>(low.rlim_cur); }));
    EXPECT_TRUE(daemon->running());
    for (int fd : held)
        close(fd);
    ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    EXPECT_TRUE(waitFor(
        [&] {
            LineClient late(sandbox.port());
            return late.greeting().final == "OK connected";
        },
        60s));
    EXPECT_TRUE(daemon->running());
}

TEST_F(Session, EleventhConnectionIsRefused) {
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < 10; i++) {
        clients.push_back(std::make_unique<LineClient>(sandbox.port()));
        ASSERT_EQ(clients.back()->greeting().final, "OK connected") << i;
    }
    LineClient eleventh(sandbox.port());
    EXPECT_EQ(eleventh.greeting().final, "ERR 10 users (the maximum) are already connected");
    EXPECT_TRUE(eleventh.closedByServer());
    clients.pop_back();
    EXPECT_TRUE(waitFor([&] {
        LineClient again(sandbox.port());
        return again.greeting().final == "OK connected";
    }));
}

TEST_F(Session, BrowserRequestOfAnUnknownMethodGetsNotImplemented) {
    HttpResponse r = httpRequest(sandbox.port(), "DELETE / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 501);
    EXPECT_NE(r.head.find("\r\nServer: QVBserver/" QVB_VERSION "\r\n"), std::string::npos)
        << r.head;
    EXPECT_NE(r.head.find("\r\nConnection: close"), std::string::npos);
    EXPECT_EQ(r.body, "<html>\n<head><title>Not Implemented</title></head>\n"
                      "<body><h1>Error 501: Not Implemented</h1></body>\n</html>\n");
    // No page in the web directory: not found.
    EXPECT_EQ(httpRequest(sandbox.port(), "GET /index.html HTTP/1.0\r\n\r\n").status, 404);
    EXPECT_TRUE(daemon->waitForText("\"DELETE  \" 501 "));
}

TEST_F(Session, LowerCaseEntryStartsACommandSession) {
    int fd = LineClient::connectTo(sandbox.port());
    ASSERT_GE(fd, 0);
    close(fd);
    std::string answer = httpExchange(sandbox.port(), "qvbp noop\r\nquit\r\n");
    // The rest of the entry line runs as the first command.
    EXPECT_NE(answer.find("OK connected\nOK \nOK \n"), std::string::npos) << answer;
}

TEST(SilentClient, GetsItsGreetingAfterTenSeconds) {
    Sandbox sandbox;
    sandbox.set("sniffMilliseconds", ""); // the real wait
    sandbox.writeConfig();
    DaemonProcess daemon(sandbox);
    daemon.start();
    auto begin = std::chrono::steady_clock::now();
    LineClient client(sandbox.port(), LineClient::Entry::silent);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(client.greeting().final, "OK connected");
    EXPECT_GE(waited, 9500ms);
    EXPECT_EQ(client.command("noop").final, "OK ");
}

TEST(ConfigurationError, IsReportedInTheGreeting) {
    Sandbox sandbox;
    sandbox.addRawLine("simulation yes");
    sandbox.addRawLine("no-such-key 1");
    sandbox.writeConfig();
    DaemonProcess daemon(sandbox);
    daemon.start();
    LineClient client(sandbox.port(), LineClient::Entry::qvbp);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(client.greeting().final, std::string("ERR Server Configuration Error - see http://") +
                                           host + ":" + std::to_string(sandbox.port()) +
                                           "/ for details");
}

TEST(AnonymousUse, OffAllowsOnlyTheIdentityCommands) {
    Sandbox sandbox;
    sandbox.set("anonymousUse", "off");
    sandbox.writeConfig();
    DaemonProcess daemon(sandbox);
    daemon.start();
    LineClient client(sandbox.port());
    EXPECT_EQ(client.entry().final, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(client.command("system Linux").final, "OK ");
    EXPECT_EQ(client.command("setProtocol 5").final, "OK ");
    EXPECT_EQ(client.command("noop").final, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(client.command("newSession").final, "ERR Anonymous use is not permitted.");
}
