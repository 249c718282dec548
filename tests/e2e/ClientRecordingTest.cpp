// qvb's recording commands against the daemon on emulated drives: the disc, audio CD
// and image they make, their events and bars, and Ctrl-C while a job waits.
#include "ClientFixture.h"

#include "support/HttpClient.h"
#include "support/IsoTree.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

class ClientRecording : public ClientFixture {
protected:
    ClientRecording() : local("qvbsource") {}

    // Writes the files below local/src and returns them by their path there.
    std::map<std::string, std::string> makeTree(const std::map<std::string, std::string>& files) {
        for (const auto& [name, data] : files) {
            fs::create_directories(fs::path(source() + "/" + name).parent_path());
            writeFile(source() + "/" + name, data);
        }
        return files;
    }
    std::string source() const { return local.file("src"); }
    nlohmann::json status() {
        return nlohmann::json::parse(
            httpRequest(sandbox.port(), "GET /status.json HTTP/1.0\r\n\r\n").body);
    }

    TempDir local;
};

// Names the protocol must carry in escapes, a deep tree, and a file big enough that
// the server links it from this machine instead of receiving it.
const std::map<std::string, std::string> awkward = {
    {"with blanks/file one.txt", "one\n"},
    {"100% sure %41.txt", "percent\n"},
    {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5.txt", "unicode\n"},
    {"back\\slash and \"quotes\"", "quoted\n"},
    {"deep/a/b/c/d/e/f/g/h/i/leaf.txt", "deep\n"},
    {"empty", ""},
    {"big.bin", randomBytes((5 << 20) + 123, 7)},
};

TEST_F(ClientRecording, BurnGivesTheTreeOnTheDiscWithParsableEvents) {
    cdWriterOnly();
    drives.insertBlank("cd", "CD-R");
    start();
    makeTree(awkward);
    ProgramResult r = qvb({"--json", "burn", "--verify", "--volume-id", "awkward", source()});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    EXPECT_EQ(readTree(sandbox.drives().device("cd")), fingerprint(awkward));

    std::vector<nlohmann::json> events;
    for (const std::string& line : linesOf(r.out))
        ASSERT_NO_THROW(events.push_back(nlohmann::json::parse(line))) << line;
    std::vector<std::string> phases;
    std::set<std::string> linked;
    for (const auto& e : events) {
        if (e["event"] == "phase")
            phases.push_back(e["phase"]);
        if (e["event"] == "file" && e["linked"] == true)
            linked.insert(e["name"]);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"upload", "medium", "image", "writing", "fixating",
                                                "verifying"}))
        << r.out;
    EXPECT_EQ(linked, std::set<std::string>{"big.bin"});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              (nlohmann::json{{"event", "result"}, {"ok", true}, {"text", "cdrecord success"}}));
}

TEST_F(ClientRecording, AllBytesOverTheConnectionGiveTheSameDisc) {
    cdWriterOnly();
    drives.insertBlank("cd", "CD-R");
    start();
    makeTree(awkward);
    ProgramResult r = qvb({"--plain", "--no-local-upload", "burn", source()});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    EXPECT_EQ(readTree(sandbox.drives().device("cd")), fingerprint(awkward));
    // Not a terminal: one line per step, the result last.
    EXPECT_EQ(linesOf(r.out).back(), "cdrecord success") << r.out;
}

TEST_F(ClientRecording, TheTerminalShowsABarPerPhase) {
    cdWriterOnly();
    drives.insertBlank("cd", "CD-R");
    start();
    makeTree({{"a.txt", "a"}, {"b.bin", randomBytes(3 << 20, 3)}});
    std::string socket = "qvbtest" + std::to_string(getpid());
    std::string command;
    for (const std::string& e : environment({}))
        command += "'" + e + "' ";
    command = "env " + command + binary() + " --no-local-upload burn " + source() +
              "; echo EXIT=$?; sleep 60";
    ProgramCall tmux;
    tmux.argv = {"tmux", "-L", socket, "new-session", "-d", "-x", "110", "-y", "30", command};
    ASSERT_TRUE(runProgram(tmux).ok());
    std::string screen;
    bool done = waitFor(
        [&] {
            ProgramCall capture;
            capture.argv = {"tmux", "-L", socket, "capture-pane", "-p"};
            screen = runProgram(capture).out;
            return screen.find("EXIT=") != std::string::npos;
        },
        std::chrono::seconds(60));
    ProgramCall kill;
    kill.argv = {"tmux", "-L", socket, "kill-server"};
    runProgram(kill);
    ASSERT_TRUE(done) << screen;
    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    std::vector<std::string> lines = linesOf(screen);
    auto barOf = [&](const std::string& phase) {
        for (const std::string& line : lines)
            if (line.rfind(phase + " ", 0) == 0 && line.find("[") != std::string::npos)
                return line;
        return std::string();
    };
    std::string upload = barOf("upload");
    EXPECT_NE(upload.find("[########"), std::string::npos) << screen;
    EXPECT_NE(upload.find("3.1 MB / 3.1 MB"), std::string::npos) << screen;
    EXPECT_NE(barOf("writing").find("100%"), std::string::npos) << screen;
    EXPECT_NE(barOf("fixating"), "") << screen;
    EXPECT_NE(screen.find("cdrecord success"), std::string::npos) << screen;
}

TEST_F(ClientRecording, CtrlCWhileWaitingForAMediumFreesTheDrive) {
    cdWriterOnly();
    sandbox.set("showUsers", "true");
    start();
    makeTree({{"a.txt", "a"}});
    std::string output = local.file("qvb.out");
    pid_t pid = startQvb({"burn", source()}, output);
    ASSERT_TRUE(waitFor([&] { return status()["drives"][0]["state"] == "reserved"; },
                        std::chrono::seconds(30)))
        << readFile(output);
    nlohmann::json reserved = status()["drives"][0];
    EXPECT_GT(reserved["reservation_seconds_left"].get<int>(), 0);
    EXPECT_EQ(reserved["queued"], 1);
    EXPECT_NE(reserved["owner"].get<std::string>().find("@127.0.0.1"), std::string::npos);
    EXPECT_NE(readFile(output).find("was reserved for 10 minutes"), std::string::npos)
        << readFile(output);

    kill(pid, SIGINT);
    EXPECT_EQ(waitQvb(pid, std::chrono::seconds(30)), 130) << readFile(output);
    std::string said = readFile(output);
    EXPECT_NE(said.find("qvb: cancelled: reservation cancelled"), std::string::npos) << said;
    nlohmann::json freed = status()["drives"][0];
    EXPECT_EQ(freed["state"], "free");
    EXPECT_EQ(freed["queued"], 0);
}

} // namespace
