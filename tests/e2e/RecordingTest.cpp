// Recording over the protocol on emulated drives: from "burnSession" or "blank" to the
// disc, read back with the Debian tools, and the job history it leaves.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/HttpClient.h"
#include "support/IsoTree.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"
#include "support/SavedEnvironment.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A small tree: nested directories, an empty file and a file of a few hundred KB.
std::map<std::string, std::string> sampleTree(const std::string& tag) {
    std::mt19937 random(static_cast<unsigned>(tag.size() * 7919));
    std::string big(300 * 1024 + 17, '\0');
    for (char& c : big)
        c = static_cast<char>(random());
    return {{tag + "/readme.txt", "written by " + tag + "\n"},
            {tag + "/deep/er/notes.txt", std::string(5000, 'n')},
            {tag + "/empty", ""},
            {tag + "/data.bin", big}};
}

class Recording : public DaemonFixture {
protected:
    void SetUp() override {
        // The client puts its medium in before it asks; tests that need the tray say so.
        sandbox.set("ejectOnReservation", "false");
    }

    // The sandbox's drives, to insert, eject and arm faults.
    Drives& drives() { return sim; }
    const Drives& drives() const { return sim; }
    std::string disc(const std::string& drive) const { return drives().device(drive); }

    // Only the CD writer, so that jobs compete for it. It is named by its device file,
    // which mkisofs can read a previous session from.
    void oneDrive() { sandbox.set("devices", disc("cd") + "(" + disc("cd") + ")"); }

    std::map<std::string, std::string> state(const std::string& drive) const {
        return drives().status(drive);
    }
    std::vector<std::string> history() const {
        std::vector<std::string> lines;
        std::ifstream in(sandbox.logDir() + "/sessions");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The daemon's children right now (recording tools that still run).
    std::vector<int> children() const {
        std::vector<int> found;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // A process may end while it is looked at: its stat then reads as empty.
            std::string text;
            if (FILE* f = fopen((entry.path() / "stat").c_str(), "r")) {
                char buffer[1024];
                size_t n = fread(buffer, 1, sizeof buffer - 1, f);
                text.assign(buffer, n);
                fclose(f);
            }
            size_t close = text.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(text.substr(close + 2));
            std::string processState;
            int parent = 0;
            rest >> processState >> parent;
            if (parent == daemon->pid() && processState != "Z")
                found.push_back(std::stoi(name));
        }
        return found;
    }
    bool drivesIdle() const { return children().empty(); }

    Drives sim{sandbox.drives().dir()};

    static bool hasLine(const Reply& r, const std::string& prefix) {
        for (const std::string& l : r.lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // Reads lines until one begins with `prefix`; false at the end or on time-out.
    static bool readUntil(LineClient& client, const std::string& prefix,
                          std::vector<std::string>* seen = nullptr) {
        for (std::string line; client.readLine(line);) {
            if (seen != nullptr)
                seen->push_back(line);
            if (line.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }
};

// A test name from a description: its letters and digits.
std::string testName(const char* text) {
    std::string name;
    for (const char* p = text; *p != '\0'; p++)
        if (isalnum(static_cast<unsigned char>(*p)))
            name += *p;
    return name;
}

// The same data session in the three ways a CD writer gets it.
struct Way {
    const char* name;
    std::map<std::string, std::string> settings;
};

void PrintTo(const Way& way, std::ostream* os) {
    *os << way.name;
}

class DataSession : public Recording, public ::testing::WithParamInterface<Way> {};

TEST_P(DataSession, IsWrittenVerifiedAndReadsBackEqual) {
    const Way& way = GetParam();
    if (way.settings.count("simulation") != 0 && geteuid() != 0)
        GTEST_SKIP() << "hardware emulation opens the drives as root";
    oneDrive();
    for (const auto& [key, value] : way.settings)
        sandbox.set(key, value);
    drives().insertBlank("cd", "CD-R");
    start();
    auto tree = sampleTree("files");
    auto client = sessionWith(tree, {"setVerify", "setVolumeID disc"});
    Reply r = client->command("burnSession");
    ASSERT_EQ(r.final, "OK cdrecord success") << way.name;
    for (const char* hint :
         {"HINT writer reserved", "HINT CD detected", "HINT cdrecord started", "HINT verifying"})
        EXPECT_TRUE(hasLine(r, hint)) << hint;
    EXPECT_EQ(readTree(disc("cd")), fingerprint(tree));
    EXPECT_EQ(state("cd")["sessions"], "1");
    std::vector<std::string> jobs = history();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_NE(jobs[0].find(" S OK"), std::string::npos) << jobs[0];
    EXPECT_TRUE(drivesIdle());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DataSession,
    ::testing::Values(Way{"simulation, on the fly", {}},
                      Way{"simulation, image file", {{"imageOnTheFly", "false"}}},
                      // The sandbox's tool paths already name the emulator.
                      Way{"hardware emulation", {{"simulation", "off"}}}),
    [](const ::testing::TestParamInfo<Way>& info) { return testName(info.param.name); });

TEST_F(Recording, AudioTracksFromWavAndMp3KeepTheirLengths) {
    sandbox.set("MP3decoding", "true");
    oneDrive();
    drives().insertBlank("cd", "CD-R");
    start();
    std::string wav = sandbox.path("four.wav");
    std::string mono = sandbox.path("mono.wav");
    std::string mp3 = sandbox.path("six.mp3");
    toolOutput({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "4",
                "sine", "440"});
    toolOutput({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", mono, "synth", "6",
                "sine", "660"});
    toolOutput({"/usr/bin/lame", "--quiet", "-b", "128", mono, mp3});
    auto client = sessionWith({});
    for (const auto& [type, file] :
         std::vector<std::pair<std::string, std::string>>{{"wav", wav}, {"mp3", mp3}}) {
        std::string data = readFile(file);
        client->sendRaw("putTrack " + type + " " + std::to_string(data.size()) + "\n" + data);
        ASSERT_EQ(client->readReply().final, "OK file stored") << type;
    }
    ASSERT_EQ(client->command("burnSession").final, "OK cdrecord success");
    auto s = state("cd");
    ASSERT_EQ(s["tracks"], "2");
    // Track lengths in frames of 1/75 second: 4 s of WAV, 6 s of MP3 within a frame or
    // two of the decoder's delay.
    auto frames = [&](const std::string& key) {
        std::vector<std::string> f;
        std::stringstream in(s[key]);
        for (std::string part; std::getline(in, part, ',');)
            f.push_back(part);
        EXPECT_EQ(f.at(3), "audio") << key;
        return std::stoll(f.at(2));
    };
    EXPECT_EQ(frames("track.1"), 4 * 75);
    EXPECT_NEAR(static_cast<double>(frames("track.2")), 6 * 75, 10);
    ASSERT_EQ(history().size(), 1u);
    EXPECT_NE(history()[0].find(" A OK"), std::string::npos) << history()[0];
}

TEST_F(Recording, AppendedSessionKeepsTheFirstReadable) {
    oneDrive();
    drives().insertBlank("cd", "CD-R");
    start();
    auto first = sampleTree("one");
    ASSERT_EQ(sessionWith(first)->command("burnSession multi").final, "OK cdrecord success");
    drives().close("cd"); // the tray opened after the first session
    auto second = std::map<std::string, std::string>{{"two/added.txt", "the second session\n"}};
    Reply r = sessionWith(second)->command("burnSession multi");
    ASSERT_EQ(r.final, "OK cdrecord success");
    auto s = state("cd");
    ASSERT_EQ(s["sessions"], "2");
    long long secondStart = std::stoll(s["session.2"].substr(0, s["session.2"].find(',')));
    long long next = secondStart;
    // The hint gives the numbers of "-msinfo" doubled: the last session's start and
    // where the new one begins.
    EXPECT_TRUE(hasLine(r, "HINT msinfo 0 " + std::to_string(2 * next))) << s["session.2"];
    EXPECT_EQ(readTree(disc("cd")), fingerprint(first));
    auto both = first;
    both.insert(second.begin(), second.end());
    EXPECT_EQ(readTree(disc("cd"), secondStart), fingerprint(both));
}

TEST_F(Recording, WriteProtectionAcceptsOnlyTheKeyOnTheDisc) {
    oneDrive();
    drives().insertBlank("cd", "CD-R");
    start();
    // A client that wants to append only refuses the blank disc.
    auto appender = sessionWith({{"z/x", "x"}}, {"setRejectEmptyCD"});
    appender->sendRaw("burnSession\n");
    std::vector<std::string> refused;
    ASSERT_TRUE(readUntil(*appender, "902 ", &refused));
    EXPECT_EQ(refused.back(), "902 W0 medium is blank -> eject");
    appender->sendRaw("cancel\n");
    EXPECT_EQ(appender->readReply().final, "ERR reservation cancelled");
    drives().close("cd");

    ASSERT_EQ(
        sessionWith(sampleTree("a"), {"setAcceptKey Secret"})->command("burnSession multi").final,
        "OK cdrecord success");

    // The same key in other letters appends a session.
    drives().close("cd");
    ASSERT_EQ(
        sessionWith({{"b/x", "x"}}, {"setAcceptKey SECRET"})->command("burnSession multi").final,
        "OK cdrecord success");
    EXPECT_EQ(state("cd")["sessions"], "2");

    // Another key: refused and ejected; the client gives up.
    drives().close("cd");
    auto other = sessionWith({{"c/x", "x"}}, {"setAcceptKey other"});
    other->sendRaw("burnSession multi\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(*other, "905 ", &seen));
    // The last session carries the key of the client that wrote it.
    EXPECT_EQ(seen.back(), "905 W0 invalid user ID \"SECRET\" -> eject");
    EXPECT_EQ(seen[seen.size() - 2], "903 W0 SECRET");
    EXPECT_TRUE(waitFor([&] { return state("cd")["tray"] == "open"; }));
    other->sendRaw("cancel\n");
    EXPECT_EQ(other->readReply().final, "ERR reservation cancelled");

    // A written disc without a key, for a client that wants one.
    std::string plain = sandbox.path("plain.iso");
    fs::create_directories(sandbox.path("plain"));
    writeFile(sandbox.path("plain/f"), "f");
    toolOutput({"/usr/bin/genisoimage", "-quiet", "-R", "-o", plain, sandbox.path("plain")});
    drives().insertImage("cd", "CD-R", plain, true);
    auto strict = sessionWith({{"d/x", "x"}}, {"setWaitForEmptyCD"});
    strict->sendRaw("burnSession multi\n");
    seen.clear();
    ASSERT_TRUE(readUntil(*strict, "904 ", &seen));
    EXPECT_EQ(seen.back(), "904 W0 no user ID -> eject");
    strict->sendRaw("cancel\n");
    EXPECT_EQ(strict->readReply().final, "ERR reservation cancelled");
    EXPECT_EQ(state("cd")["sessions"], "1");

    // Without write protection a written disc is refused to such a client all the same.
    daemon->stop();
    sandbox.set("writeProtection", "false");
    start();
    drives().close("cd");
    auto plainCheck = sessionWith({{"e/x", "x"}}, {"setRejectWithoutUserID"});
    plainCheck->sendRaw("burnSession\n");
    ASSERT_TRUE(readUntil(*plainCheck, "HINT not empty -> eject"));
    plainCheck->sendRaw("cancel\n");
    EXPECT_EQ(plainCheck->readReply().final, "ERR reservation cancelled");
}

TEST_F(Recording, BlankingTakesACdRwAndRefusesACdR) {
    // In hardware emulation the medium type comes from the drive, not from the request.
    if (geteuid() != 0)
        GTEST_SKIP() << "hardware emulation opens the drives as root";
    sandbox.set("simulation", "off");
    oneDrive();
    std::string image = sandbox.path("old.iso");
    fs::create_directories(sandbox.path("old"));
    writeFile(sandbox.path("old/f"), "old");
    toolOutput({"/usr/bin/genisoimage", "-quiet", "-o", image, sandbox.path("old")});
    drives().insertImage("cd", "CD-RW", image, true);
    start();
    LineClient client(sandbox.port(), LineClient::Entry::qvbp, std::chrono::seconds(60));
    ASSERT_EQ(client.command("setProtocol 5").final, "OK ");
    // Without the CD-RW type of an erasable CD the type check would eject it.
    ASSERT_EQ(client.command("setMedium CD-RW").final, "OK ");
    for (const char* mode : {"fast", "all"}) {
        Reply r = client.command(std::string("blank ") + mode);
        ASSERT_EQ(r.final, "OK cdrecord success") << mode;
        EXPECT_EQ(state("cd")["status"], "blank") << mode;
        EXPECT_EQ(state("cd")["sessions"], "0") << mode;
        drives().insertImage("cd", "CD-RW", image, true);
    }

    drives().insertBlank("cd", "CD-R");
    client.sendRaw("blank all\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(client, "901 W0 CD-RW expected", &seen));
    EXPECT_EQ(seen[seen.size() - 2], "901 W0 CD-R");
    EXPECT_EQ(seen.back(), "901 W0 CD-RW expected, CD-R found -> eject");
    client.sendRaw("cancel\n");
    EXPECT_EQ(client.readReply().final, "ERR reservation cancelled");

    // Asked for any medium, the CD-R goes to cdrecord, which cannot blank it.
    drives().insertBlank("cd", "CD-R");
    ASSERT_EQ(client.command("resetOptions").final, "OK ");
    EXPECT_EQ(client.command("blank all").final, "ERR cannot write medium - incompatible format");
    EXPECT_TRUE(drivesIdle());
}

// cdrecord answers a mode it does not know with its list of modes: nothing is blanked,
// so the command is refused before a drive is taken.
TEST_F(Recording, AnUnknownBlankingModeIsRefusedBeforeTheDriveIsTaken) {
    oneDrive();
    drives().insertBlank("cd", "CD-RW");
    start();
    LineClient client(sandbox.port(), LineClient::Entry::qvbp, std::chrono::seconds(30));
    for (const char* mode : {"fastest", ""}) {
        Reply r = client.command(std::string("blank ") + mode);
        EXPECT_EQ(r.final,
                  std::string("ERR unknown blanking mode \"") + mode + "\": all, fast or session");
        EXPECT_FALSE(hasLine(r, "HINT writer reserved")) << mode;
    }
    EXPECT_EQ(client.command("blank fast").final, "OK cdrecord success");
}

TEST_F(Recording, TwoClientsTakeTheirTurnsAtOneDrive) {
    oneDrive();
    start();
    auto first = sessionWith(sampleTree("first"));
    auto second = sessionWith(sampleTree("second"));
    first->sendRaw("burnSession\n");
    ASSERT_TRUE(readUntil(*first, "HINT writer reserved"));
    second->sendRaw("burnSession\n");
    std::vector<std::string> waiting;
    ASSERT_TRUE(readUntil(*second, "HINT rank 1", &waiting));
    ASSERT_TRUE(readUntil(*second, "199 1 ", &waiting));
    EXPECT_EQ(
        waiting.back().rfind("199 1 QVBSIM CD-RW CW-5280 1.00 reserved by tester@127.0.0.1 00:", 0),
        0u)
        << waiting.back();

    drives().insertBlank("cd", "CD-R");
    EXPECT_EQ(first->readReply().final, "OK cdrecord success");
    EXPECT_EQ(readTree(disc("cd")), fingerprint(sampleTree("first")));
    // Only now is the second client given the drive.
    ASSERT_TRUE(readUntil(*second, "HINT writer reserved"));
    drives().insertBlank("cd", "CD-R");
    EXPECT_EQ(second->readReply().final, "OK cdrecord success");
    EXPECT_EQ(readTree(disc("cd")), fingerprint(sampleTree("second")));
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(Recording, ThreeCopiesShareTwoDrives) {
    // Both writers of the sandbox write CD-Rs.
    start();
    for (const char* d : {"cd", "dvd"})
        drives().insertBlank(d, "CD-R");
    auto tree = sampleTree("copy");
    auto client = sessionWith(tree, {"setCopies 3"});
    client->sendRaw("burnSession\n");
    // The user takes every written disc out and puts a blank one in.
    std::atomic<bool> done{false};
    std::map<std::string, int> written;
    std::thread user([&] {
        while (!done) {
            for (const char* d : {"cd", "dvd"}) {
                auto s = state(d);
                if (s["tray"] == "open" && s["sessions"] == "1") {
                    EXPECT_EQ(readTree(disc(d)), fingerprint(tree)) << d;
                    written[d]++;
                    drives().insertBlank(d, "CD-R");
                }
            }
            usleep(100 * 1000);
        }
    });
    Reply r = client->readReply();
    // The last disc is taken out after the reply.
    usleep(300 * 1000);
    done = true;
    user.join();
    EXPECT_EQ(r.final, "OK cdrecord success");
    EXPECT_EQ(written["cd"] + written["dvd"], 3);
    EXPECT_GE(written["cd"], 1);
    EXPECT_GE(written["dvd"], 1);
    EXPECT_EQ(history().size(), 3u);
    std::string log = daemon->output();
    for (int i = 1; i <= 3; i++)
        EXPECT_NE(log.find("cdrecord success (copy " + std::to_string(i) + ")"), std::string::npos)
            << i;
}

TEST_F(Recording, AnswersReachTheDriveTheyName) {
    start();
    // CD-Rs where CD-RWs were asked for: both drives refuse them.
    for (const char* d : {"cd", "dvd"})
        drives().insertBlank(d, "CD-R");
    auto client = sessionWith(sampleTree("answer"), {"setCopies 2", "setMedium CD-RW"});
    client->sendRaw("burnSession\n");
    // Only the session thread's own drive speaks; its prefix tells which one it is.
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(*client, "901 W", &seen));
    std::string own = seen.back().substr(5, 1);
    ASSERT_TRUE(own == "0" || own == "1") << seen.back();
    std::string other = own == "0" ? "1" : "0";
    const char* otherDrive = other == "0" ? "cd" : "dvd";
    ASSERT_TRUE(waitFor([&] { return state(otherDrive)["tray"] == "open"; }));
    // The worker thread of the other drive takes the answer meant for it and writes.
    client->sendRaw("W" + other + " setAcceptMedium\n");
    ASSERT_TRUE(
        waitFor([&] { return state(otherDrive)["sessions"] == "1"; }, std::chrono::seconds(30)));
    client->sendRaw("W" + own + " setAcceptMedium\n");
    Reply r = client->readReply();
    EXPECT_EQ(r.final, "OK cdrecord success");
    for (const char* d : {"cd", "dvd"})
        EXPECT_EQ(readTree(disc(d)), fingerprint(sampleTree("answer"))) << d;
}

TEST_F(Recording, TheSpeedLimitIsWhatTheDriveReports) {
    // A 48x writer alone: the limit is its own report, not a fixed 8x.
    drives().addDrive("fast", "--cd", 48);
    sandbox.set("devices", disc("fast") + "(" + disc("fast") + ")");
    drives().insertBlank("fast", "CD-R");
    start();
    auto client = sessionWith(sampleTree("fast"), {"setSpeed 16"});
    ASSERT_EQ(client->command("burnSession").final, "OK cdrecord success");
    EXPECT_NE(daemon->output().find("\"speed=16\""), std::string::npos);
    EXPECT_EQ(readTree(disc("fast")), fingerprint(sampleTree("fast")));
}

TEST_F(Recording, OfflineJobWritesTheDiscAfterTheClientLeft) {
    oneDrive();
    start();
    {
        auto client = sessionWith(sampleTree("away"));
        EXPECT_EQ(client->command("burnSession --reserveWriterOffline").final,
                  "OK reserving and burning offline");
    }
    // The client has gone before the disc is in.
    ASSERT_TRUE(waitFor([&] {
        return state("cd")["tray"] == "open" ||
               daemon->output().find("writer reserved - waiting for CD") != std::string::npos;
    }));
    drives().insertBlank("cd", "CD-R");
    ASSERT_TRUE(waitFor([&] { return history().size() == 1; }, std::chrono::seconds(60)));
    EXPECT_NE(history()[0].find(" S OK"), std::string::npos) << history()[0];
    EXPECT_EQ(readTree(disc("cd")), fingerprint(sampleTree("away")));
}

TEST_F(Recording, WaitsForAMediumEndOnCancelOrTimeout) {
    oneDrive();
    sandbox.set("ejectOnReservation", "true");
    start();
    auto client = sessionWith(sampleTree("x"));
    client->sendRaw("burnSession\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(*client, "HINT writer reserved", &seen));
    EXPECT_NE(
        std::find(
            seen.begin(), seen.end(),
            "INFO The CD-writer No. 1 (QVBSIM CD-RW CW-5280 1.00) was reserved for 10 minutes."),
        seen.end());
    EXPECT_TRUE(waitFor([&] { return state("cd")["tray"] == "open"; }));
    client->sendRaw("cancel\n");
    EXPECT_EQ(client->readReply().final, "ERR reservation cancelled");
    // The wait ends with the tray closed, and "cancel" itself gets no reply.
    EXPECT_EQ(state("cd")["tray"], "closed");
    EXPECT_EQ(client->command("noop").final, "OK ");
    ASSERT_EQ(history().size(), 1u);
    EXPECT_NE(history()[0].find(" S reservation_cancelled"), std::string::npos) << history()[0];

    // The session is kept for another try; the user closes the tray with a blank in it.
    drives().insertBlank("cd", "CD-R");
    client->sendRaw("burnSession\n");
    ASSERT_TRUE(readUntil(*client, "HINT writer reserved"));
    ASSERT_TRUE(waitFor([&] { return state("cd")["tray"] == "open"; }));
    drives().close("cd");
    EXPECT_EQ(client->readReply().final, "OK cdrecord success");
    EXPECT_EQ(readTree(disc("cd")), fingerprint(sampleTree("x")));

    // The drive is free again at once; with no time to insert, the reservation expires.
    daemon->stop();
    sandbox.set("waitForCD", "0");
    start();
    auto late = sessionWith(sampleTree("y"));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(late->command("burnSession").final, "ERR reservation timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST_F(Recording, DeparturesNeverLeaveTheDriveTaken) {
    oneDrive();
    start();
    // Gone while queued behind another client, and gone while the drive waits for it.
    auto holder = sessionWith(sampleTree("holder"));
    holder->sendRaw("burnSession\n");
    ASSERT_TRUE(readUntil(*holder, "HINT writer reserved"));
    {
        auto queued = sessionWith(sampleTree("queued"));
        queued->sendRaw("burnSession\n");
        ASSERT_TRUE(readUntil(*queued, "HINT rank 1"));
    }
    holder.reset();
    ASSERT_TRUE(daemon->waitForText("exception: reservation cancelled"));
    // A newcomer is served at once: no ticket and no reservation was left behind.
    drives().insertBlank("cd", "CD-R");
    auto next = sessionWith(sampleTree("next"));
    Reply r = next->command("burnSession");
    EXPECT_EQ(r.final, "OK cdrecord success");
    EXPECT_FALSE(hasLine(r, "HINT rank"));
    EXPECT_EQ(readTree(disc("cd")), fingerprint(sampleTree("next")));
    EXPECT_TRUE(drivesIdle());
}

TEST_F(Recording, ClientLeavingMidWriteStillGetsItsDiscAndFreesTheDrive) {
    // Slow enough to leave while cdrecord works: 8x of 1 MiB/s takes about three
    // seconds for the lead-in and lead-out; no grace time.
    SavedEnvironment saved{"QVBSIM_RATE"};
    setenv("QVBSIM_RATE", "1024", 1);
    sandbox.set("gracetime", "0");
    oneDrive();
    drives().insertBlank("cd", "CD-R");
    start();
    auto tree = sampleTree("leaving");
    tree["leaving/more.bin"] = std::string(1536 * 1024, 'm');
    {
        auto client = sessionWith(tree);
        client->sendRaw("burnSession\n");
        ASSERT_TRUE(readUntil(*client, "HINT cdrecord started"));
        ASSERT_TRUE(waitFor([&] { return !children().empty(); }));
    }
    ASSERT_TRUE(waitFor([&] { return history().size() == 1; }, std::chrono::seconds(60)));
    EXPECT_NE(history()[0].find(" S OK"), std::string::npos) << history()[0];
    EXPECT_EQ(readTree(disc("cd")), fingerprint(tree));
    EXPECT_TRUE(waitFor([&] { return drivesIdle(); }));
    drives().insertBlank("cd", "CD-R");
    Reply r = sessionWith(sampleTree("after"))->command("burnSession");
    EXPECT_EQ(r.final, "OK cdrecord success");
    EXPECT_FALSE(hasLine(r, "HINT rank"));
}

struct Fault {
    const char* kind;
    int count;
    const char* reply;
};

void PrintTo(const Fault& fault, std::ostream* os) {
    *os << fault.kind;
}

class Faults : public Recording, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, ReachTheClientAndLeaveTheDriveFree) {
    const Fault& f = GetParam();
    oneDrive();
    drives().insertBlank("cd", "CD-R");
    drives().fault("cd", f.kind, f.count);
    start();
    Reply r = sessionWith(sampleTree("f"), {"setVerify"})->command("burnSession");
    EXPECT_EQ(r.final, f.reply);
    std::vector<std::string> jobs = history();
    ASSERT_EQ(jobs.size(), 1u);
    std::string result = std::string(f.reply).substr(std::string(f.reply).find(' ') + 1);
    for (char& c : result)
        if (c == ' ')
            c = '_';
    if (r.ok())
        result = "OK";
    EXPECT_NE(jobs[0].find(" S " + result), std::string::npos) << jobs[0];
    EXPECT_TRUE(waitFor([&] { return drivesIdle(); }));
    // The next job gets the drive.
    drives().insertBlank("cd", "CD-R");
    EXPECT_EQ(sessionWith(sampleTree("g"))->command("burnSession").final, "OK cdrecord success");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Faults,
    ::testing::Values(Fault{"power-calibration", 0, "OK cdrecord success"},
                      Fault{"write-error", 0, "ERR write error"},
                      Fault{"first-writable-address", 0, "ERR can't read first writable address"},
                      Fault{"high-speed-medium", 0,
                            "ERR Trying to use high speed medium on low speed writer."},
                      Fault{"reload", 0, "ERR Hardware error. Try again!"},
                      Fault{"not-ready", 3, "OK cdrecord success"},
                      Fault{"kill-mid-write", 0, "ERR unknown cdrecord error"},
                      Fault{"verify-mismatch", 0, "ERR 1 verify errors"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return testName(info.param.kind); });

// What the status page tells about the drives right now, in their order.
nlohmann::json driveStatus(int port) {
    return nlohmann::json::parse(
        httpRequest(port, "GET /status.json HTTP/1.0\r\n\r\n").body)["drives"];
}

TEST_F(Recording, CopiesThatWereNotMadeAreNamedInTheReply) {
    // Each wait for a medium ends after its first look; only the CD writer gets one.
    sandbox.set("waitForCD", "0");
    start();
    drives().insertBlank("cd", "CD-R");
    auto tree = sampleTree("short");
    auto client = sessionWith(tree, {"setCopies 3"});
    EXPECT_EQ(client->command("burnSession").final, "ERR reservation timeout (1 of 3 copies made)");
    EXPECT_EQ(readTree(disc("cd")), fingerprint(tree));
    ASSERT_TRUE(waitFor([&] {
        for (const auto& d : driveStatus(sandbox.port()))
            if (d["state"] != "free" || d["queued"] != 0)
                return false;
        return true;
    }));
}

TEST_F(Recording, AJobNeverGetsADriveAnotherSessionsCopiesHold) {
    start();
    auto sessionsSoFar = [&] {
        std::string log = daemon->output();
        int n = 0;
        for (size_t at = log.find("Server::Server started"); at != std::string::npos;
             at = log.find("Server::Server started", at + 1))
            n++;
        return n;
    };
    // Two copies: the session and a worker each hold a drive, waiting for media.
    auto copies = sessionWith(sampleTree("held"), {"setCopies 2"});
    copies->sendRaw("burnSession\n");
    ASSERT_TRUE(waitFor([&] {
        auto d = driveStatus(sandbox.port());
        return d.size() == 2u && d[0]["state"] == "reserved" && d[1]["state"] == "reserved";
    }));
    // Session numbers up to a hundred times the copy session's: the job of that session
    // would once have carried the ticket of the copy session's first copy task.
    int own = sessionsSoFar();
    for (int n = own; n < 100 * own - 1; n++)
        LineClient passing(sandbox.port());
    auto late = sessionWith(sampleTree("late"));
    ASSERT_TRUE(waitFor([&] { return sessionsSoFar() == 100 * own; })) << sessionsSoFar();
    late->sendRaw("burnSession\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(*late, "HINT rank ", &seen));
    EXPECT_EQ(seen.back(), "HINT rank 1");
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "HINT writer reserved"), seen.end());
    // Only when the copies give the drives up does the late job get one.
    copies->sendRaw("cancel\n");
    EXPECT_EQ(copies->readReply().final, "ERR reservation cancelled (0 of 2 copies made)");
    ASSERT_TRUE(readUntil(*late, "HINT writer reserved"));
    late->sendRaw("cancel\n");
    EXPECT_EQ(late->readReply().final, "ERR reservation cancelled");
    EXPECT_EQ(daemon->output().find("held by another job"), std::string::npos);
}

TEST_F(Recording, EveryCopyWaitsForItsMediumTheWholeReservation) {
    oneDrive();
    sandbox.set("waitForCD", "1");
    // A slow drive: the first copy takes more than ten seconds.
    sandbox.addEnvironment("QVBSIM_RATE=80");
    start();
    drives().insertBlank("cd", "CD-R");
    auto tree = sampleTree("slow");
    auto client = sessionWith(tree, {"setCopies 2"});
    auto begin = std::chrono::steady_clock::now();
    client->sendRaw("burnSession\n");
    std::vector<std::string> notices;
    ASSERT_TRUE(readUntil(*client, "HINT writer reserved", &notices));
    ASSERT_TRUE(
        waitFor([&] { return state("cd")["sessions"] == "1" && state("cd")["tray"] == "open"; },
                std::chrono::seconds(120)));
    EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    // The second copy's wait has its own minute, not what the first write left of it.
    nlohmann::json drive;
    ASSERT_TRUE(waitFor([&] {
        drive = driveStatus(sandbox.port())[0];
        return drive["state"] == "reserved";
    }));
    EXPECT_GE(drive["reservation_seconds_left"].get<int>(), 55) << drive;
    drives().insertBlank("cd", "CD-R");
    Reply r = client->readReply();
    EXPECT_EQ(r.final, "OK cdrecord success");
    EXPECT_EQ(readTree(disc("cd")), fingerprint(tree));
    const std::string notice =
        "INFO The CD-writer No. 1 (QVBSIM CD-RW CW-5280 1.00) was reserved for 1 minutes.";
    EXPECT_NE(std::find(notices.begin(), notices.end(), notice), notices.end());
    EXPECT_TRUE(r.hasLine(notice));
}

TEST_F(Recording, AReleasedDriveGoesToTheNextInTheQueueAtOnce) {
    oneDrive();
    start();
    // Two clients for the one drive; each gives it up in turn and queues again.
    std::unique_ptr<LineClient> clients[2] = {sessionWith(sampleTree("q0")),
                                              sessionWith(sampleTree("q1"))};
    clients[0]->sendRaw("burnSession\n");
    ASSERT_TRUE(readUntil(*clients[0], "HINT writer reserved"));
    clients[1]->sendRaw("burnSession\n");
    ASSERT_TRUE(readUntil(*clients[1], "HINT rank 1"));
    for (int i = 0; i < 4; i++) {
        LineClient& holder = *clients[i % 2];
        LineClient& waiter = *clients[(i + 1) % 2];
        holder.sendRaw("cancel\n");
        EXPECT_EQ(holder.readReply().final, "ERR reservation cancelled");
        auto released = std::chrono::steady_clock::now();
        ASSERT_TRUE(readUntil(waiter, "HINT writer reserved"));
        EXPECT_LT(std::chrono::steady_clock::now() - released, std::chrono::milliseconds(200))
            << "hand-over " << i + 1;
        holder.sendRaw("burnSession\n");
        ASSERT_TRUE(readUntil(holder, "HINT rank 1"));
    }
    // The one waiting leaves first, then the one holding the drive.
    clients[1]->sendRaw("cancel\n");
    EXPECT_EQ(clients[1]->readReply().final, "ERR waiting for writer cancelled");
    clients[0]->sendRaw("cancel\n");
    EXPECT_EQ(clients[0]->readReply().final, "ERR reservation cancelled");
}

TEST_F(Recording, AJobGetsTheDriveIdleLongestNotTheOneJustUsed) {
    start();
    for (const char* d : {"cd", "dvd"})
        drives().insertBlank(d, "CD-R");
    auto first = sessionWith(sampleTree("lru1"));
    EXPECT_EQ(first->command("burnSession").final, "OK cdrecord success");
    const char* used = state("cd")["sessions"] == "1" ? "cd" : "dvd";
    const char* other = std::string(used) == "cd" ? "dvd" : "cd";
    EXPECT_EQ(state(other)["sessions"], "0");
    // A fresh blank in the drive just used: the next job still goes to the other one.
    drives().insertBlank(used, "CD-R");
    auto second = sessionWith(sampleTree("lru2"));
    EXPECT_EQ(second->command("burnSession").final, "OK cdrecord success");
    EXPECT_EQ(state(other)["sessions"], "1");
    EXPECT_EQ(readTree(disc(other)), fingerprint(sampleTree("lru2")));
}

} // namespace
