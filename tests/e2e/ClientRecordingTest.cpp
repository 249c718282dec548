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
#include <regex>
#include <set>
#include <sstream>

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
    // The daemon with MP3 and Ogg decoding and a blank CD-R in the only writer.
    void startForAudio() {
        sandbox.set("MP3decoding", "true");
        sandbox.set("oggDecoding", "true");
        cdWriterOnly();
        drives.insertBlank("cd", "CD-R");
        start();
    }
    // A stereo sine of `seconds` at `hertz`, as an audio CD holds it.
    void tone(const std::string& wav, int seconds, int hertz) {
        toolOutput({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
                    std::to_string(seconds), "sine", std::to_string(hertz)});
    }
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
    // The client's words, and the server's reply as it came.
    EXPECT_EQ(events.back(), (nlohmann::json{{"event", "result"},
                                             {"ok", true},
                                             {"text", "CD written and verified (cdrecord success)"},
                                             {"reply", "cdrecord success"}}));
}

// A file the server would link from this machine fills the session as one sent does:
// a tree beyond the session's limit is refused before anything is uploaded.
TEST_F(ClientRecording, ATreeTheSessionCannotHoldIsRefusedAlsoWhenLinked) {
    sandbox.set("maxMBytesPerSession", "5");
    cdWriterOnly();
    drives.insertBlank("cd", "CD-R");
    start();
    makeTree(awkward);
    ProgramResult r = qvb({"--plain", "burn", source()});
    EXPECT_NE(r.exitCode, 0) << r.all();
    EXPECT_NE(r.err.find("more than the 5 MB a session may hold on this server"), std::string::npos)
        << r.all();
    EXPECT_EQ(drives.status("cd")["status"], "blank");
}

TEST_F(ClientRecording, AllBytesOverTheConnectionGiveTheSameDisc) {
    cdWriterOnly();
    drives.insertBlank("cd", "CD-R");
    start();
    makeTree(awkward);
    ProgramResult r = qvb({"--plain", "--no-local-upload", "burn", source()});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    EXPECT_EQ(readTree(sandbox.drives().device("cd")), fingerprint(awkward));
    // Not a terminal: one line per step, the result last. The server verifies by
    // default ("verify=2"), so the client asks for it without being told.
    EXPECT_EQ(linesOf(r.out).back(), "CD written and verified (cdrecord success)") << r.out;
    EXPECT_NE(r.out.find("\nverifying\n"), std::string::npos) << r.out;

    // The burn is the newest of the recent jobs, in the status data and in qvb status.
    nlohmann::json job = status()["recent_jobs"].at(0);
    EXPECT_EQ(job["kind"], "data");
    EXPECT_EQ(job["result"], "OK");
    EXPECT_GT(job["size_kb"].get<long long>(), 5 << 10);
    ProgramResult shown = qvb({"status"});
    ASSERT_EQ(shown.exitCode, 0) << shown.all();
    std::vector<std::string> lines = linesOf(shown.out);
    auto heading = std::find(lines.begin(), lines.end(), "recent jobs:");
    ASSERT_NE(heading, lines.end()) << shown.out;
    ASSERT_NE(heading + 1, lines.end()) << shown.out;
    EXPECT_NE(heading[1].find(" data "), std::string::npos) << shown.out;
    EXPECT_NE(heading[1].find(" MB  OK"), std::string::npos) << shown.out;
}

TEST_F(ClientRecording, TheTerminalShowsABarPerPhase) {
    cdWriterOnly();
    start();
    makeTree({{"a.txt", "a"}, {"b.bin", randomBytes(3 << 20, 3)}});
    // A wide terminal and a narrow one: at 60 columns the bars shrink, the figures stay.
    for (int columns : {110, 60}) {
        SCOPED_TRACE(columns);
        drives.insertBlank("cd", "CD-R");
        std::string socket = "qvbtest" + std::to_string(getpid()) + "-" + std::to_string(columns);
        std::string command;
        for (const std::string& e : environment({}))
            command += "'" + e + "' ";
        command = "env " + command + binary() + " --no-local-upload burn " + source() +
                  "; echo EXIT=$?; sleep 60";
        ProgramCall tmux;
        tmux.argv = {"tmux", "-L", socket, "new-session", "-d", "-x", std::to_string(columns),
                     "-y",   "30", command};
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
        // A bar line leaves the last column free (the notices are the server's own
        // lines and wrap as the terminal wraps them).
        for (const std::string& line : lines) {
            if (line.find(" [") == 10) {
                EXPECT_LT(static_cast<int>(line.size()), columns) << line;
            }
        }
        std::string upload = barOf("upload");
        EXPECT_NE(upload.find("[########"), std::string::npos) << screen;
        EXPECT_NE(upload.find("3.1 MB / 3.1 MB"), std::string::npos) << screen;
        // The medium wait ends full, with the word that ended it.
        std::string medium = barOf("medium");
        EXPECT_NE(medium.find("#] 100%  medium accepted"), std::string::npos) << screen;
        // The writing bar keeps its figures to the end of the speed.
        std::string writing = barOf("writing");
        EXPECT_NE(writing.find("100%"), std::string::npos) << screen;
        EXPECT_TRUE(std::regex_search(writing, std::regex("fifo [0-9]+%  [0-9.]+x$"))) << writing;
        EXPECT_NE(barOf("fixating"), "") << screen;
        EXPECT_NE(screen.find("CD written and verified (cdrecord success)"), std::string::npos)
            << screen;
    }
}

TEST_F(ClientRecording, CtrlCWhileWritingWarnsFirstAndTheSecondCancels) {
    cdWriterOnly();
    // A slow drive: the write is still going when Ctrl-C comes.
    sandbox.addEnvironment("QVBSIM_RATE=40");
    drives.insertBlank("cd", "CD-R");
    start();
    makeTree({{"big.bin", randomBytes(3 << 20, 11)}});
    std::string output = local.file("qvb.out");
    pid_t pid = startQvb({"burn", "--no-verify", source()}, output);
    // Both sides know the write has begun: the drive's state and qvb's writing phase
    // (a Ctrl-C before qvb has seen "cdrecord started" cancels at once, as it should).
    ASSERT_TRUE(waitFor(
        [&] {
            return status()["drives"][0]["state"] == "writing" &&
                   ("\n" + readFile(output)).find("\nwriting") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << readFile(output);
    kill(pid, SIGINT);
    ASSERT_TRUE(waitFor([&] {
        return readFile(output).find("Press Ctrl-C again to cancel.") != std::string::npos;
    })) << readFile(output);
    // Only a warning: the disc is still being written.
    EXPECT_EQ(status()["drives"][0]["state"], "writing");
    kill(pid, SIGINT);
    auto cancelled = std::chrono::steady_clock::now();
    EXPECT_EQ(waitQvb(pid, std::chrono::seconds(30)), 130) << readFile(output);
    // The write was stopped, not waited for (it would take more than a minute).
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(20));
    std::string said = readFile(output);
    EXPECT_NE(said.find("writing cancelled: the disc is spoiled"), std::string::npos) << said;
    EXPECT_EQ(drives.status("cd")["sessions"], "0");
    nlohmann::json freed = status()["drives"][0];
    EXPECT_EQ(freed["state"], "free");
    EXPECT_EQ(freed["queued"], 0);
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
    // The drive counts as reserved a moment before its notice reaches qvb.
    EXPECT_TRUE(waitFor(
        [&] { return readFile(output).find("was reserved for 10 minutes") != std::string::npos; },
        std::chrono::seconds(10)))
        << readFile(output);
    // qvb status tells the same from the status data.
    ProgramResult shown = qvb({"status"});
    ASSERT_EQ(shown.exitCode, 0) << shown.all();
    std::vector<std::string> lines = linesOf(shown.out);
    ASSERT_GE(lines.size(), 4u) << shown.out;
    EXPECT_EQ(lines[0].rfind("drive 1  QVBSIM", 0), 0u) << shown.out;
    EXPECT_NE(lines[0].find(" reserved by "), std::string::npos) << shown.out;
    EXPECT_NE(lines[0].find(" left, 1 in its queue"), std::string::npos) << shown.out;
    EXPECT_EQ(lines[1].rfind("spool: ", 0), 0u) << shown.out;
    ProgramResult json = qvb({"--json", "status"});
    ASSERT_EQ(json.exitCode, 0) << json.all();
    EXPECT_EQ(nlohmann::json::parse(json.out)["drives"][0]["state"], "reserved");

    kill(pid, SIGINT);
    EXPECT_EQ(waitQvb(pid, std::chrono::seconds(30)), 130) << readFile(output);
    std::string said = readFile(output);
    EXPECT_NE(said.find("qvb: cancelled: reservation cancelled"), std::string::npos) << said;
    nlohmann::json freed = status()["drives"][0];
    EXPECT_EQ(freed["state"], "free");
    EXPECT_EQ(freed["queued"], 0);
}

} // namespace

namespace {

// The words the daemon gave the last run of a program (named by the end of its path),
// read back from its log.
std::vector<std::string> lastRunWords(const std::string& log, const std::string& program) {
    std::vector<std::string> words;
    size_t start = log.rfind(program + "\"");
    if (start == std::string::npos)
        return words;
    std::istringstream in(log.substr(start));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        size_t colon = line.find(": \"");
        if (colon == std::string::npos || line.find(" L4       ") == std::string::npos)
            break;
        words.push_back(line.substr(colon + 3, line.size() - colon - 4));
    }
    return words;
}

// The image with the times of its volume descriptors blanked: they say when the image
// was made, which two runs cannot share.
std::string withoutMakingTimes(std::string image) {
    for (size_t sector = 16; (sector + 1) * 2048 <= image.size(); ++sector) {
        unsigned char type = static_cast<unsigned char>(image[sector * 2048]);
        if (type == 255)
            break;
        if (type == 1 || type == 2)
            std::fill(image.begin() + sector * 2048 + 813, image.begin() + sector * 2048 + 881,
                      '\0');
    }
    return image;
}

TEST_F(ClientRecording, IsoWithPlaceholdersEqualsTheImageOfTheTree) {
    start();
    makeTree({{"small.txt", "small\n"},
              {"dir/five-thousand.bin", randomBytes(5000, 1)},
              {"dir/sub/three-mib.bin", randomBytes(3 << 20, 2)},
              {"dir/sub/exact.bin", randomBytes(8192, 4)},
              {"with blank.txt", "blank\n"}});
    std::string image = local.file("out.iso");
    ProgramResult r = qvb({"iso", "--no-rock-ridge", "--volume-id", "TREE", "--dummy-size", "4096",
                           source(), "-o", image});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    EXPECT_FALSE(fileExists(image + ".part"));
    std::string log = daemon->output();
    // The three big files crossed as placeholders only.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\0'), 0);
    size_t placeholders = 0;
    for (size_t at = log.find("command: <putDummy "); at != std::string::npos;
         at = log.find("command: <putDummy ", at + 1))
        ++placeholders;
    EXPECT_EQ(placeholders, 3u);

    std::vector<std::string> words = lastRunWords(log, "Process: \"/usr/bin/genisoimage");
    ASSERT_FALSE(words.empty()) << log;
    ProgramCall reference;
    reference.argv = {"/usr/bin/genisoimage", "-quiet", "-o", local.file("reference.iso")};
    reference.argv.insert(reference.argv.end(), words.begin(), words.end());
    reference.cwd = source();
    ProgramResult made = runProgram(reference);
    ASSERT_TRUE(made.ok()) << made.all();
    std::string ours = readFile(image);
    std::string theirs = readFile(local.file("reference.iso"));
    ASSERT_EQ(ours.size(), theirs.size());
    std::string a = withoutMakingTimes(ours), b = withoutMakingTimes(theirs);
    std::string differences;
    for (size_t i = 0, shown = 0; i < a.size() && shown < 12; ++i)
        if (a[i] != b[i]) {
            differences += " " + std::to_string(i);
            ++shown;
        }
    EXPECT_EQ(differences, "") << "bytes that differ (sector = offset / 2048)";
}

TEST_F(ClientRecording, AudioCdFromMp3AndOgg) {
    startForAudio();
    std::string wav = local.file("tone.wav"), mp3 = local.file("five.mp3"),
                ogg = local.file("three.ogg");
    tone(wav, 5, 440);
    toolOutput({"/usr/bin/lame", "--quiet", "-b", "128", wav, mp3});
    tone(wav, 3, 660);
    toolOutput({"/usr/bin/oggenc", "-Q", "-o", ogg, wav});
    ProgramResult r = qvb({"audio", mp3, ogg});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    std::map<std::string, std::string> state = drives.status("cd");
    ASSERT_EQ(state["tracks"], "2");
    auto frames = [&](const std::string& key) {
        std::vector<std::string> f;
        std::stringstream in(state[key]);
        for (std::string part; std::getline(in, part, ',');)
            f.push_back(part);
        EXPECT_EQ(f.at(3), "audio") << key;
        return static_cast<double>(std::stoll(f.at(2)));
    };
    EXPECT_NEAR(frames("track.1"), 5 * 75, 10);
    EXPECT_NEAR(frames("track.2"), 3 * 75, 10);

    // A file the server cannot take is refused before anything is sent.
    ProgramResult flac = qvb({"audio", local.file("song.flac")});
    EXPECT_EQ(flac.exitCode, 2) << flac.all();
    EXPECT_NE(flac.err.find("not a WAV, MP3 or Ogg file"), std::string::npos) << flac.err;
}

TEST_F(ClientRecording, AudioCdTextFromTagsAndOptions) {
    startForAudio();
    std::string wav = local.file("tone.wav"), mp3 = local.file("one.mp3"),
                ogg = local.file("two.ogg");
    tone(wav, 2, 440);
    toolOutput({"/usr/bin/lame", "--quiet", "--tt", "First Light", "--ta", "The Tones", "--tl",
                "Test Album", wav, mp3});
    toolOutput({"/usr/bin/oggenc", "-Q", "-t", "Second", "-a", "The Tones", "-l", "Other Album",
                "-o", ogg, wav});
    // The option before the tracks takes its one N=TEXT and leaves the tracks alone.
    ProgramResult r = qvb({"audio", "--track-title", "2=Zwei \xE2\x80\x93 caf\xC3\xA9", mp3, ogg,
                           "--title", "Given Album"});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    std::vector<std::string> words = lastRunWords(daemon->output(), "/cdrecord-dummy");
    EXPECT_NE(std::find(words.begin(), words.end(), "-text"), words.end()) << daemon->output();
    EXPECT_NE(std::find(words.begin(), words.end(), "-useinfo"), words.end());
    // What the emulator read from the .inf files beside the tracks: the tags, the
    // options over them, in ISO 8859-1 as CD-TEXT holds it.
    std::map<std::string, std::string> disc = drives.status("cd");
    EXPECT_EQ(disc["tracks"], "2");
    EXPECT_EQ(disc["cdtext.album.title"], "Given Album");
    EXPECT_EQ(disc["cdtext.album.performer"], "The Tones");
    EXPECT_EQ(disc["cdtext.1.title"], "First Light");
    EXPECT_EQ(disc["cdtext.1.performer"], "The Tones");
    EXPECT_EQ(disc["cdtext.2.title"], "Zwei ? caf\xE9");
    EXPECT_EQ(disc["cdtext.2.performer"], "The Tones");

    // Files without tags and no options: no CD-TEXT at all.
    drives.insertBlank("cd", "CD-R");
    ProgramResult plain = qvb({"audio", wav});
    ASSERT_EQ(plain.exitCode, 0) << plain.all();
    words = lastRunWords(daemon->output(), "/cdrecord-dummy");
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(std::find(words.begin(), words.end(), "-text"), words.end());
    for (const auto& [key, value] : drives.status("cd"))
        EXPECT_NE(key.rfind("cdtext.", 0), 0u) << key << "=" << value;

    ProgramResult bad = qvb({"audio", wav, "--track-title", "2=nothing there"});
    EXPECT_EQ(bad.exitCode, 2) << bad.all();
    EXPECT_NE(bad.err.find("N=TEXT with N from 1 to 1"), std::string::npos) << bad.err;
}

TEST_F(ClientRecording, BlankTakesARewritableDisc) {
    if (geteuid() != 0)
        GTEST_SKIP() << "hardware emulation opens the drives as root";
    sandbox.set("simulation", "off");
    cdWriterOnly();
    makeTree({{"f", "old"}});
    std::string image = local.file("old.iso");
    toolOutput({"/usr/bin/genisoimage", "-quiet", "-o", image, source()});
    drives.insertImage("cd", "CD-RW", image, true);
    start();
    ProgramResult r = qvb({"blank", "fast", "--medium", "CD-RW"});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    EXPECT_EQ(drives.status("cd")["status"], "blank");
}

} // namespace

namespace {

// The copy of a master on emulated drives in hardware emulation, where the copy and
// the verification read the discs for real.
class ClientCopy : public ClientRecording {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "hardware emulation needs root";
        sandbox.addReader();
        sandbox.useHardwareEmulation();
        sandbox.set("ejectOnReservation", "off");
    }
};

TEST_F(ClientCopy, CopyOfTheMasterTheServerAsksFor) {
    start();
    makeTree({{"docs/a.txt", std::string(200000, 'a')}, {"readme", "master\n"}});
    std::string image = local.file("master.iso");
    toolOutput({"/usr/bin/genisoimage", "-quiet", "-R", "-J", "-o", image, source()});
    drives.insertBlank("cd", "CD-R");
    drives.insertBlank("dvd", "CD-R");
    std::string output = local.file("qvb.out");
    pid_t pid = startQvb({"copy", "--verify"}, output);
    ASSERT_TRUE(waitFor(
        [&] { return readFile(output).find("Please insert the master") != std::string::npos; },
        std::chrono::seconds(60)))
        << readFile(output);
    drives.insertImage("reader", "CD-ROM", image);
    ASSERT_EQ(waitQvb(pid, std::chrono::seconds(120)), 0) << readFile(output);
    std::string said = readFile(output);
    EXPECT_NE(said.find("\nverifying\n"), std::string::npos) << said;
    std::string master = readFile(image);
    bool copied = false;
    for (const char* writer : {"cd", "dvd"})
        copied =
            copied || readFile(sandbox.drives().device(writer)).substr(0, master.size()) == master;
    EXPECT_TRUE(copied);
}

} // namespace

namespace {

TEST_F(ClientRecording, AServerThatGoesMidJobIsOneLineAndAStatus) {
    cdWriterOnly();
    start();
    makeTree({{"a.txt", "a"}});
    std::string output = local.file("qvb.out");
    pid_t pid = startQvb({"--plain", "burn", source()}, output);
    ASSERT_TRUE(waitFor([&] { return status()["drives"][0]["state"] == "reserved"; },
                        std::chrono::seconds(30)))
        << readFile(output);
    daemon->signal(SIGKILL);
    EXPECT_EQ(waitQvb(pid, std::chrono::seconds(30)), 4) << readFile(output);
    std::vector<std::string> said = linesOf(readFile(output));
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back(), "qvb: the server at " + server() + " closed the connection");
    int errors = 0;
    for (const std::string& line : said)
        errors += line.rfind("qvb: ", 0) == 0;
    EXPECT_EQ(errors, 1) << readFile(output);
}

} // namespace
