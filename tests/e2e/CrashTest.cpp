// The daemon killed with SIGKILL in the middle of its work and started again on the same
// installation: it starts cleanly, closed sessions are as they were, open ones agree with
// their info files, the drives are free for the next job and no tool it started lives on.
#include "protocol/Accounts.h"
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/HttpClient.h"
#include "support/IsoTree.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Parent and state of a process; false when it is gone.
bool processInfo(int pid, int& parent, char& state) {
    std::string text;
    if (FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buffer[1024];
        size_t n = fread(buffer, 1, sizeof buffer - 1, f);
        text.assign(buffer, n);
        fclose(f);
    }
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    std::istringstream rest(text.substr(close + 2));
    rest >> state >> parent;
    return true;
}

// Every living process below `root` (children, their children, ...).
std::set<int> descendants(int root) {
    std::map<int, int> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        int parent = 0;
        char state = 0;
        if (processInfo(std::stoi(name), parent, state) && state != 'Z')
            parents[std::stoi(name)] = parent;
    }
    std::set<int> found;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if ((parent == root || found.count(parent) != 0) && found.insert(pid).second)
                grew = true;
    }
    return found;
}

std::string commandLine(int pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0')
            c = ' ';
    return text;
}

bool alive(int pid) {
    int parent = 0;
    char state = 0;
    return processInfo(pid, parent, state) && state != 'Z';
}

// Whole KB of the regular files below a session directory, the info file aside.
long long kilobytesOnDisk(const std::string& root) {
    long long total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !entry.is_symlink() &&
            entry.path().filename() != "QVBserver.info")
            total += static_cast<long long>(entry.file_size());
    return (total + 1023) / 1024;
}

class Crash;

// One way of being in the middle of something: sets the installation up before the
// start and brings the daemon to the middle of the work once it runs.
struct Middle {
    const char* name;
    std::function<void(Crash&)> prepare;
    std::function<void(Crash&)> reach;
    bool usesDrive;
};

void PrintTo(const Middle& middle, std::ostream* os) {
    *os << middle.name;
}

class Crash : public DaemonFixture, public ::testing::WithParamInterface<Middle> {
public:
    void SetUp() override {
        writeFile(sandbox.configDir() + "/accounts", std::string("anna:") +
                                                         Accounts::hash("secret").cString() +
                                                         ":anna@example.org\n");
        sandbox.set("ejectOnReservation", "false");
        // One CD writer, so that a drive left taken would hold up the next job.
        std::string cd = sandbox.drives().device("cd");
        sandbox.set("devices", cd + "(" + cd + ")");
    }

    std::unique_ptr<LineClient> anna(const std::string& session,
                                     const char* command = "newSession") {
        auto client = std::make_unique<LineClient>(sandbox.port(), LineClient::Entry::qvbp,
                                                   std::chrono::seconds(120));
        EXPECT_EQ(client->command("setProtocol 5").final, "OK ");
        EXPECT_EQ(client->command("login anna secret").final, "OK LOGIN completed");
        EXPECT_EQ(client->command(std::string(command) + " " + session).final, "OK ");
        return client;
    }
    static Reply putFile(LineClient& client, const std::string& name, const std::string& data) {
        client.sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 1000\n" +
                       data);
        return client.readReply();
    }
    static bool readUntil(LineClient& client, const std::string& prefix) {
        for (std::string line; client.readLine(line);)
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    std::string spool(const std::string& relative) const {
        return sandbox.path("spool/" + relative);
    }
    Sandbox& box() { return sandbox; }
    // Whether a process below the daemon runs the program named `tool`.
    bool toolRunning(const std::string& tool) const {
        for (int pid : descendants(daemon->pid()))
            if (commandLine(pid).find(tool) != std::string::npos)
                return true;
        return false;
    }

    // The client of the work in progress; it stays connected while the daemon dies.
    std::unique_ptr<LineClient> busy;
    Drives drives{sandbox.drives().dir()};
};

// A tree of a few MB, so that the work takes a moment.
std::map<std::string, std::string> bigTree() {
    return {{"a/one.bin", seededBytes(3 * 1048576, 1)}, {"a/two.txt", "two\n"}};
}

void uploadTree(LineClient& client, const std::map<std::string, std::string>& tree) {
    EXPECT_EQ(client.command("mkdir a 755 1000").final, "OK directory created");
    for (const auto& [name, data] : tree)
        EXPECT_EQ(Crash::putFile(client, name, data).final, "OK file stored") << name;
}

const Middle middles[] = {
    {"upload", [](Crash&) {},
     [](Crash& t) {
         t.busy = t.anna("open");
         EXPECT_EQ(Crash::putFile(*t.busy, "done.txt", "stored before").final, "OK file stored");
         const size_t part = 8 * 1048576;
         t.busy->sendRaw("putFile cut.bin 33554432 644 0\n" + std::string(part, 'c'));
         std::string cut = t.spool("anna-open/track001/cut.bin");
         ASSERT_TRUE(waitFor(
             [&] {
                 struct stat st {};
                 return stat(cut.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(part);
             },
             60s));
     },
     false},
    {"conversion",
     [](Crash& t) {
         std::string wav = t.box().path("slow.wav");
         std::string out;
         // 22050 Hz needs sox: the converter runs while the track arrives.
         ASSERT_EQ(runProgram({"/usr/bin/sox", "-n", "-r", "22050", "-c", "2", "-b", "16", wav,
                               "synth", "20", "sine", "440"},
                              out),
                   0)
             << out;
     },
     [](Crash& t) {
         std::string wav = readFile(t.box().path("slow.wav"));
         t.busy = t.anna("open");
         EXPECT_EQ(Crash::putFile(*t.busy, "done.txt", "stored before").final, "OK file stored");
         t.busy->sendRaw("putTrack wav " + std::to_string(wav.size()) + "\n" +
                         wav.substr(0, wav.size() / 2));
         ASSERT_TRUE(waitFor([&] { return t.toolRunning("sox"); }, 30s));
         ASSERT_TRUE(waitFor([&] { return fileExists(t.spool("anna-open/track002.wav")); }, 30s));
     },
     false},
    {"write", [](Crash& t) { t.box().addEnvironment("QVBSIM_RATE=1024"); },
     [](Crash& t) {
         t.drives.insertBlank("cd", "CD-R");
         t.busy = t.anna("open");
         uploadTree(*t.busy, bigTree());
         t.busy->sendRaw("burnSession\n");
         ASSERT_TRUE(Crash::readUntil(*t.busy, "HINT cdrecord started"));
         ASSERT_TRUE(waitFor([&] { return t.toolRunning("cdrecord-dummy"); }, 30s));
     },
     true},
    {"verify",
     [](Crash& t) {
         // A verifier that waits before it reads, so that the job is caught verifying.
         std::string fifo = t.box().path("never");
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         std::string script = t.box().path("slow-verify");
         writeFile(script, "#!/bin/bash\nread -t 60 line <> " + fifo + "\nexec " +
                               t.box().drives().binDir() + "/QVBverify-dummy \"$@\"\n");
         chmod(script.c_str(), 0755);
         t.box().set("verifySimulationPath", script);
     },
     [](Crash& t) {
         t.drives.insertBlank("cd", "CD-R");
         t.busy = t.anna("open");
         EXPECT_EQ(t.busy->command("setVerify").final, "OK ");
         uploadTree(*t.busy, bigTree());
         t.busy->sendRaw("burnSession\n");
         ASSERT_TRUE(Crash::readUntil(*t.busy, "HINT verifying"));
         ASSERT_TRUE(waitFor([&] { return t.toolRunning("slow-verify"); }, 30s));
     },
     true},
    {"image download", [](Crash&) {},
     [](Crash& t) {
         t.busy = t.anna("open");
         // More than the socket buffers hold: the image program waits for the client,
         // which stops reading after the first lines.
         std::map<std::string, std::string> tree = bigTree();
         tree["a/three.bin"] = seededBytes(24 * 1048576, 3);
         uploadTree(*t.busy, tree);
         t.busy->sendRaw("createImage\n");
         ASSERT_TRUE(Crash::readUntil(*t.busy, "HINT making image"));
         ASSERT_TRUE(waitFor([&] { return t.toolRunning("genisoimage"); }, 30s));
     },
     false},
};

std::string middleName(const ::testing::TestParamInfo<Middle>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; p++)
        if (isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Midway, Crash, ::testing::ValuesIn(middles), middleName);

TEST_P(Crash, RestartFindsEverythingStoredAndNothingLeftRunning) {
    const Middle& middle = GetParam();
    middle.prepare(*this);
    start();
    // A closed session, and its picture before the crash.
    {
        auto kept = anna("kept");
        EXPECT_EQ(putFile(*kept, "keep.txt", "kept across the crash").final, "OK file stored");
        EXPECT_EQ(putFile(*kept, "sub/keep.bin", seededBytes(100000, 2)).final, "OK file stored");
        EXPECT_EQ(kept->command("closeSession").final, "OK ");
    }
    auto keptBefore = treeSnapshot(spool("anna-kept"));
    ASSERT_EQ(keptBefore["/QVBserver.info"],
              "file sizeInKBytes=98\nfiles=2\ntracks=1\n# name anna kept\n");

    middle.reach(*this);
    if (HasFatalFailure())
        return;
    std::set<int> tools = descendants(daemon->pid());
    if (std::string(middle.name) != "upload") {
        ASSERT_FALSE(tools.empty()) << middle.name;
    }

    daemon->signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(daemon->waitForExit(status, 20s));
    // The tools end with the daemon, not whenever they finish on their own.
    EXPECT_TRUE(waitFor(
        [&] {
            for (int pid : tools)
                if (alive(pid))
                    return false;
            return true;
        },
        5s))
        << middle.name;
    busy.reset();

    daemon->start();
    EXPECT_TRUE(daemon->waitForText("sessionsTotal=2,"));
    EXPECT_EQ(treeSnapshot(spool("anna-kept")), keptBefore);

    // A job that had its drive when the server stopped is in the history, cut short,
    // and the status page shows it; no other middle leaves a job there.
    std::string history = readFile(sandbox.path("log/sessions"));
    EXPECT_EQ(history.find(" anna 00:00:00 00:00:00 0 S cut_by_a_server_stop\n") !=
                  std::string::npos,
              middle.usesDrive)
        << history;
    std::string machine = httpRequest(sandbox.port(), "GET /status.json HTTP/1.0\r\n\r\n").body;
    EXPECT_EQ(machine.find("\"kind\":\"data\",\"size_kb\":0,\"result\":\"cut by a server stop\"") !=
                  std::string::npos,
              middle.usesDrive)
        << machine;
    EXPECT_FALSE(fileExists(sandbox.path("log/running/drive0")));

    // The open session says what it holds, and takes more.
    std::string info = readFile(spool("anna-open/QVBserver.info"));
    EXPECT_EQ(info.substr(0, info.find('\n')),
              "sizeInKBytes=" + std::to_string(kilobytesOnDisk(spool("anna-open"))));
    EXPECT_FALSE(fileExists(spool("anna-open/track001/cut.bin")));
    auto again = anna("open", "openSession");
    EXPECT_EQ(putFile(*again, "after.txt", "after").final, "OK file stored");
    EXPECT_EQ(again->command("closeSession").final, "OK ");

    // Nobody waits for a session slot or a drive: the next job gets the drive at once.
    if (middle.usesDrive) {
        drives.insertBlank("cd", "CD-R");
        auto next = anna("next");
        EXPECT_EQ(next->command("setRockRidge").final, "OK ");
        std::map<std::string, std::string> tree = {{"a/small.txt", "small\n"}};
        uploadTree(*next, tree);
        Reply r = next->command("burnSession");
        EXPECT_EQ(r.final, "OK cdrecord success");
        for (const std::string& line : r.lines)
            EXPECT_NE(line.rfind("HINT rank", 0), 0u) << line;
        EXPECT_EQ(readTree(drives.device("cd")), fingerprint(tree));
    }
    EXPECT_TRUE(descendants(daemon->pid()).empty());
}
