// A site of several recording servers: qvb sends each job to a server with a free
// drive for it (--server A,B), jobs started together spread over the site, and the
// servers announce themselves with DNS-SD so that --discover finds them.
#include "ClientFixture.h"

#include "support/HttpClient.h"
#include "support/IsoTree.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Server A is the fixture's sandbox; B a second one. Each has one CD writer whose tray
// stays as the test leaves it.
class Site : public ClientFixture {
protected:
    Site() : local("qvbsite") {}

    void TearDown() override {
        for (pid_t pid : clients) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (HasFailure() && second)
            std::cerr << "second daemon output:\n" << second->output();
        ClientFixture::TearDown();
    }

    void startBoth() {
        cdWriterOnly();
        std::string disc = other.drives().device("cd");
        other.set("devices", disc + "(" + disc + ")");
        other.set("ejectOnReservation", "false");
        start();
        other.writeConfig();
        second = std::make_unique<DaemonProcess>(other);
        second->start();
    }
    std::string serverA() const { return server(); }
    std::string serverB() const { return "127.0.0.1:" + std::to_string(other.port()); }
    static nlohmann::json statusOf(int port) {
        return nlohmann::json::parse(httpRequest(port, "GET /status.json HTTP/1.0\r\n\r\n").body);
    }
    static bool reserved(int port) { return statusOf(port)["drives"][0]["state"] == "reserved"; }
    std::string tree() {
        fs::create_directories(local.file("src"));
        writeFile(local.file("src/hello.txt"), "hello\n");
        return local.file("src");
    }
    // A job that waits for a medium at `servers`, in the background.
    pid_t waitingJob(const std::string& servers, const std::string& name) {
        pid_t pid = startQvb({"--server", servers, "burn", tree()}, local.file(name));
        clients.push_back(pid);
        return pid;
    }

    Sandbox other;
    std::unique_ptr<DaemonProcess> second;
    Drives otherDrives{other.drives().dir()};
    TempDir local;
    std::vector<pid_t> clients;
};

TEST_F(Site, AJobGoesToTheServerWhoseDriveIsFree) {
    startBoth();
    // A's writer is held by a job that waits for a medium there.
    waitingJob(serverA(), "first.out");
    ASSERT_TRUE(waitFor([&] { return reserved(sandbox.port()); }, std::chrono::seconds(30)));
    otherDrives.insertBlank("cd", "CD-R");

    ProgramResult r = qvb({"--server", serverA() + "," + serverB(), "burn", tree()}, {}, 60);
    ASSERT_EQ(r.exitCode, 0) << r.all();
    EXPECT_EQ(linesOf(r.out).back(), "CD written and verified (cdrecord success)") << r.out;
    std::map<std::string, std::string> onDisc = readTree(other.drives().device("cd"));
    EXPECT_EQ(onDisc.count("hello.txt"), 1u);
    EXPECT_EQ(statusOf(other.port())["recent_jobs"].size(), 1u);
    EXPECT_EQ(statusOf(sandbox.port())["recent_jobs"].size(), 0u);
}

TEST_F(Site, JobsStartedTogetherSpreadOverTheSite) {
    startBoth();
    // Neither drive has a medium: each job holds the drive it got and waits there.
    std::string both = serverA() + "," + serverB();
    waitingJob(both, "one.out");
    waitingJob(both, "two.out");
    EXPECT_TRUE(waitFor([&] { return reserved(sandbox.port()) && reserved(other.port()); },
                        std::chrono::seconds(30)))
        << "A " << statusOf(sandbox.port()).dump() << "\nB " << statusOf(other.port()).dump();
}

TEST_F(Site, AJobNoServerCanDoIsRefusedAndAServerThatIsDownIsPassedOver) {
    startBoth();
    int nobody = Sandbox::freePort();
    otherDrives.insertBlank("cd", "CD-R");
    std::string list = "127.0.0.1:" + std::to_string(nobody) + "," + serverB();
    ProgramResult down = qvb({"--server", list, "burn", tree()}, {}, 60);
    ASSERT_EQ(down.exitCode, 0) << down.all();
    EXPECT_EQ(readTree(other.drives().device("cd")).count("hello.txt"), 1u);

    ProgramResult none = qvb({"--server", list, "burn", "--medium", "DVD+R", tree()}, {}, 60);
    EXPECT_EQ(none.exitCode, 3) << none.all();
    EXPECT_NE(none.err.find("no server has a drive for this job (DVD+R)"), std::string::npos)
        << none.all();
}

// avahi-daemon where it runs; where it does not and the test runs as root, one started
// for the test (with a system bus, if there is none) and stopped after it.
class Avahi {
public:
    Avahi() {
        if (check())
            return;
        if (geteuid() != 0 || !fs::exists("/usr/sbin/avahi-daemon")) {
            reason = "avahi-daemon does not run and cannot be started here";
            return;
        }
        if (!busAnswers()) {
            // A bus stopped earlier (by this test, say) leaves its socket and pid file,
            // and a new one refuses to start beside the pid file.
            fs::remove(systemBus);
            fs::remove("/run/dbus/pid");
            fs::create_directories("/run/dbus");
            ProgramCall bus;
            bus.argv = {"dbus-daemon", "--system", "--fork", "--print-pid"};
            ProgramResult r = runProgram(bus);
            if (!r.ok()) {
                reason = "no system bus for avahi-daemon: " + r.all();
                return;
            }
            busPid = std::atoi(r.out.c_str());
        }
        ProgramCall daemon;
        daemon.argv = {"/usr/sbin/avahi-daemon", "--daemonize", "--no-chroot"};
        ProgramResult r = runProgram(daemon);
        started = r.ok();
        if (!started || !waitFor([] { return check(); }, std::chrono::seconds(10)))
            reason = "avahi-daemon did not start: " + r.all();
    }
    ~Avahi() {
        if (started) {
            ProgramCall stop;
            stop.argv = {"/usr/sbin/avahi-daemon", "--kill"};
            runProgram(stop);
        }
        if (busPid > 0) {
            kill(busPid, SIGTERM);
            waitFor([] { return !busAnswers(); }, std::chrono::seconds(5));
            fs::remove(systemBus);
            fs::remove("/run/dbus/pid");
        }
    }
    static constexpr const char* systemBus = "/run/dbus/system_bus_socket";
    // Whether a system bus listens on its socket (the file alone may be left over).
    static bool busAnswers() {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, systemBus, sizeof address.sun_path - 1);
        bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return answers;
    }
    static bool check() {
        ProgramCall call;
        call.argv = {"/usr/sbin/avahi-daemon", "--check"};
        return fs::exists("/usr/sbin/avahi-daemon") && runProgram(call).ok();
    }
    std::string reason;

private:
    bool started = false;
    pid_t busPid = -1;
};

TEST_F(Site, ServersAnnounceThemselvesAndDiscoverFindsThem) {
    Avahi avahi;
    if (!avahi.reason.empty())
        GTEST_SKIP() << avahi.reason;
    sandbox.set("announceService", "on");
    other.set("announceService", "on");
    startBoth();
    for (DaemonProcess* d : {daemon.get(), second.get()})
        ASSERT_TRUE(d->waitForText("ServiceAnnouncer: announced as \"QVBserver on "))
            << d->output();

    // Other servers of this machine may announce themselves too: only ours count here.
    bool seenBoth = waitFor(
        [&] {
            ProgramResult r = qvb({"--discover", "--json", "status"}, {}, 30);
            return r.out.find("\"address\":\"127.0.0.1:" + std::to_string(sandbox.port()) + "\"") !=
                       std::string::npos &&
                   r.out.find("\"address\":\"127.0.0.1:" + std::to_string(other.port()) + "\"") !=
                       std::string::npos;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(seenBoth) << qvb({"--discover", "--json", "status"}).all();
}

} // namespace
