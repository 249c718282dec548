// The browser client page in a real headless Chromium, driven over its DevTools
// protocol by tests/browser/client-scenario.js: whole jobs from the page to the emulated
// disc, read back with isoinfo and QVBverify. Screenshots go to screenshots/ in the
// test's working directory.
#include "support/DaemonFixture.h"
#include "support/Drives.h"
#include "support/IsoTree.h"
#include "support/TempDir.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool onPath(const char* program) {
    const char* path = getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    for (size_t start = 0; start <= rest.size();) {
        size_t colon = rest.find(':', start);
        std::string dir = rest.substr(start, colon == std::string::npos ? colon : colon - start);
        if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return false;
}

void writeFile(const std::string& file, const std::string& data) {
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << data;
}

class BrowserClient : public DaemonFixture {
protected:
    void SetUp() override {
        if (!onPath("chromium"))
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
        if (!onPath("node"))
            GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
        fs::create_directories("screenshots");
        sandbox.installWebDirectory();
        sandbox.set("anonymousUse", "true");
        // A browser may open a connection before it has a request for it.
        sandbox.set("sniffMilliseconds", "10000");
        sandbox.set("ejectOnReservation", "false");
    }

    std::string base(bool secure = false) const {
        return (secure ? "https" : "http") + std::string("://127.0.0.1:") +
               std::to_string(sandbox.port());
    }

    // Runs one scenario of the page (over https when `secure`); its JSON result (a
    // failed scenario fails the test).
    nlohmann::json scenario(const std::string& name, const std::vector<std::string>& args = {},
                            bool secure = false) {
        ProgramCall call;
        call.argv = {"node", std::string(QVB_SOURCE_DIR) + "/tests/browser/client-scenario.js",
                     name, base(secure), fs::absolute("screenshots").string()};
        call.argv.insert(call.argv.end(), args.begin(), args.end());
        call.timeoutSeconds = 300;
        ProgramResult run = runProgram(call);
        nlohmann::json result = nlohmann::json::parse(run.out, nullptr, false);
        // Chromium now and then ends by itself on a loaded machine. When that happened
        // before the page was open, nothing of the scenario has run; a browser killed by
        // a signal mid-way has failed itself, and what the page did so far is cut off.
        // Either way the scenario runs once more from its start, and that run alone
        // decides.
        std::string error = result.is_object() ? result.value("error", "") : "";
        bool ended = error.find("the browser ended") != std::string::npos;
        bool crashed = error.find("the browser ended (SIG") != std::string::npos;
        if (ended && (crashed || !result.value("opened", false))) {
            std::cerr << "the browser ended "
                      << (crashed ? "by a signal" : "before the page was open")
                      << "; once more. It said: " << error << "\n";
            run = runProgram(call);
            result = nlohmann::json::parse(run.out, nullptr, false);
        }
        EXPECT_TRUE(run.ok() && result.is_object())
            << "node: exit " << run.exitCode << ", signal " << run.signal
            << (run.timedOut ? ", timed out" : "") << "\n"
            << run.all();
        if (!result.is_object())
            return nlohmann::json::object();
        EXPECT_FALSE(result.contains("error")) << result.value("error", "");
        return result;
    }

    // A folder `tree` below a directory of its own: `count` small files in a few
    // subdirectories and one big one.
    std::map<std::string, std::string> makeFolder(const std::string& root, int count,
                                                  size_t bigBytes) {
        std::map<std::string, std::string> files;
        std::mt19937 random(4711);
        for (int i = 0; i < count; i++) {
            std::string name =
                "tree/" + std::string(i % 3 == 0 ? "" : "sub" + std::to_string(i % 5) + "/") +
                "file" + std::to_string(i) + (i % 7 == 0 ? " with blank.txt" : ".txt");
            std::string data(static_cast<size_t>(random() % 5000), '\0');
            for (char& c : data)
                c = static_cast<char>('a' + random() % 26);
            files[name] = data;
        }
        if (bigBytes > 0) {
            std::string big(bigBytes, '\0');
            for (size_t i = 0; i < big.size(); i += 4096)
                big[i] = static_cast<char>(random());
            files["tree/big/image.raw"] = big;
        }
        for (const auto& [name, data] : files)
            writeFile(root + "/" + name, data);
        return files;
    }

    TempDir work;
    Drives drives{sandbox.drives().dir()};
};

// The issue's folder is 200 files and a file of 300 MB; the big file is 96 MB here, so
// that the whole browser suite stays within a couple of minutes in the sanitizer build.
TEST_F(BrowserClient, AFolderPickedIsBurntAndVerifiedAndAnUnreadableFileIsListed) {
    drives.insertBlank("cd", "CD-R");
    start();
    std::string root = work.file("pick");
    auto files = makeFolder(root, 200, 96u << 20);
    // This file goes away after it was picked: the page cannot read it.
    std::string gone = root + "/tree/sub1/vanishing.bin";
    writeFile(gone, std::string(3000, 'v'));
    nlohmann::json r = scenario("folder", {root + "/tree", "BROWSERDISC", gone});
    EXPECT_EQ(r.value("result", ""), "Done: cdrecord success") << r.dump();
    ASSERT_EQ(r["failures"].size(), 1u) << r.dump();
    EXPECT_NE(r["failures"][0].get<std::string>().find("tree/sub1/vanishing.bin"),
              std::string::npos);
    EXPECT_EQ(r.value("uploadNow", ""), "100");
    EXPECT_NE(r.value("uploadShown", "").find("/s"), std::string::npos);
    EXPECT_NE(r.value("sizeText", "").find("MB of 703 MB"), std::string::npos)
        << r.value("sizeText", "");
    EXPECT_EQ(readTree(drives.device("cd")), fingerprint(files));
    ProgramCall verify;
    verify.argv = {drives.binDir() + "/QVBverify", root, drives.device("cd")};
    verify.mergeStderr = true;
    ProgramResult compared = runProgram(verify);
    EXPECT_TRUE(compared.ok()) << compared.all();
    std::string volume = toolOutput({"/usr/bin/isoinfo", "-d", "-i", drives.device("cd")});
    EXPECT_NE(volume.find("Volume id: BROWSERDISC"), std::string::npos) << volume;
}

TEST_F(BrowserClient, AnAudioCdOfThreeReorderedTracksWithCdText) {
    drives.insertBlank("cd", "CD-R");
    start();
    std::vector<std::string> wavs;
    for (int seconds : {1, 2, 3}) {
        std::string file = work.file("track" + std::to_string(seconds) + "s.wav");
        toolOutput({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth",
                    std::to_string(seconds), "sine", "440"});
        wavs.push_back(file);
    }
    nlohmann::json r = scenario("audio", wavs);
    EXPECT_EQ(r.value("result", ""), "Done: cdrecord success") << r.dump();
    EXPECT_EQ(r["order"], nlohmann::json::array({"track3s.wav", "track1s.wav", "track2s.wav"}))
        << r.dump();
    auto disc = drives.status("cd");
    ASSERT_EQ(disc["tracks"], "3");
    auto length = [&](int n) {
        std::string track = disc["track." + std::to_string(n)];
        std::vector<std::string> parts;
        for (size_t at = 0, comma; at <= track.size(); at = comma + 1) {
            comma = track.find(',', at);
            parts.push_back(track.substr(at, comma == std::string::npos ? comma : comma - at));
            if (comma == std::string::npos)
                break;
        }
        return parts.size() > 2 ? std::stoll(parts[2]) : 0;
    };
    // Three seconds first, then one, then two.
    EXPECT_GT(length(1), length(3));
    EXPECT_GT(length(3), length(2));
    EXPECT_EQ(disc["cdtext.1.title"], "Erste Spur");
    EXPECT_EQ(disc["cdtext.2.title"], "Second Song");
    EXPECT_EQ(disc["cdtext.3.title"], "Third \xE9t\xE9");
    EXPECT_EQ(disc["cdtext.3.performer"], "Performer 3");
    EXPECT_EQ(disc["cdtext.album.title"], "Browser Album");
    EXPECT_EQ(disc["cdtext.album.performer"], "The Page");
}

// CD-TEXT from the files' tags: ID3v2 in UTF-16, Vorbis comments, ID3v1 at the end of a
// file; the album's title from the first track that names one, its performer shared by
// all; a field typed in the page wins over the tag.
TEST_F(BrowserClient, AnAudioCdTakesItsCdTextFromTheTags) {
    sandbox.set("MP3decoding", "true");
    sandbox.set("oggDecoding", "true");
    drives.insertBlank("cd", "CD-R");
    start();
    std::string wav = work.file("sound.wav");
    toolOutput({"/usr/bin/sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1",
                "sine", "440"});
    std::string v2 = work.file("one.mp3"), ogg = work.file("two.ogg"), v1 = work.file("three.mp3");
    // The encoders take their arguments in the locale's character set.
    auto encode = [](std::vector<std::string> argv) {
        ProgramCall call;
        call.argv = std::move(argv);
        call.env = {"LC_ALL=C.UTF-8"};
        call.mergeStderr = true;
        ProgramResult made = runProgram(call);
        ASSERT_TRUE(made.ok()) << made.all();
    };
    encode({"lame", "--quiet", "--id3v2-only", "--id3v2-utf16", "--tt", "Mp3 T\u00EFtle", "--ta",
            "Tag Artist", "--tl", "Tag Album", wav, v2});
    encode({"oggenc", "-Q", "-t", "Ogg T\u00EFtel", "-a", "Tag Artist", "-l", "Other Album", "-o",
            ogg, wav});
    encode(
        {"lame", "--quiet", "--id3v1-only", "--tt", "Version One", "--ta", "Tag Artist", wav, v1});
    nlohmann::json r = scenario("audiotags", {v2, ogg, v1});
    EXPECT_EQ(r.value("result", ""), "Done: cdrecord success") << r.dump();
    EXPECT_EQ(r["fromTags"]["titles"],
              nlohmann::json::array({"Mp3 T\u00EFtle", "Ogg T\u00EFtel", "Version One"}))
        << r.dump();
    EXPECT_EQ(r["fromTags"]["album"], "Tag Album") << r.dump();
    EXPECT_EQ(r["fromTags"]["albumPerformer"], "Tag Artist") << r.dump();
    auto disc = drives.status("cd");
    ASSERT_EQ(disc["tracks"], "3");
    // On the disc in ISO 8859-1.
    EXPECT_EQ(disc["cdtext.1.title"], "Mp3 T\xEFtle");
    EXPECT_EQ(disc["cdtext.2.title"], "Ogg T\xEFtel");
    EXPECT_EQ(disc["cdtext.3.title"], "Typed Title");
    for (int n : {1, 2, 3})
        EXPECT_EQ(disc["cdtext." + std::to_string(n) + ".performer"], "Tag Artist") << n;
    EXPECT_EQ(disc["cdtext.album.title"], "Tag Album");
    EXPECT_EQ(disc["cdtext.album.performer"], "Tag Artist");
}

TEST_F(BrowserClient, AnIsoImageDownloadHoldsTheFilesByteForByte) {
    start();
    std::string root = work.file("pick");
    auto files = makeFolder(root, 30, 3u << 20);
    nlohmann::json r = scenario("iso", {root + "/tree", "DOWNLOADED"});
    EXPECT_EQ(r.value("result", "").rfind("Done", 0), 0u) << r.dump();
    EXPECT_EQ(r.value("suggested", ""), "DOWNLOADED.iso");
    std::string image = r.value("download", "");
    ASSERT_FALSE(image.empty()) << r.dump();
    ASSERT_TRUE(fs::exists(image));
    EXPECT_EQ(fs::file_size(image) % 2048, 0u);
    EXPECT_EQ(readTree(image), fingerprint(files));
    std::string volume = toolOutput({"/usr/bin/isoinfo", "-d", "-i", image});
    EXPECT_NE(volume.find("Volume id: DOWNLOADED"), std::string::npos) << volume;
    fs::remove(image);
}

// Over https the page and its WebSocket (wss) go through the port's SSL layer: the
// folder goes up and the image comes back down in the session's frames.
TEST_F(BrowserClient, OverHttpsTheImageDownloadHoldsTheFilesByteForByte) {
    start();
    std::string root = work.file("pick");
    auto files = makeFolder(root, 20, 2u << 20);
    nlohmann::json r = scenario("iso", {root + "/tree", "SECURE"}, true);
    EXPECT_EQ(r.value("protocol", ""), "https:");
    EXPECT_EQ(r.value("result", "").rfind("Done", 0), 0u) << r.dump();
    std::string image = r.value("download", "");
    ASSERT_FALSE(image.empty()) << r.dump();
    EXPECT_EQ(readTree(image), fingerprint(files));
    fs::remove(image);
    EXPECT_NE(daemon->output().find("HTTPS: SSL_accept OK"), std::string::npos);
}

TEST_F(BrowserClient, AWrongMediumIsAnsweredWithAButton) {
    drives.insertBlank("cd", "CD-RW");
    start();
    std::string root = work.file("pick");
    auto files = makeFolder(root, 5, 0);
    nlohmann::json r = scenario("wrongmedium", {root + "/tree"});
    EXPECT_NE(r.value("question", "").find("CD-R expected, CD-RW found"), std::string::npos)
        << r.dump();
    EXPECT_EQ(r["buttons"],
              nlohmann::json::array({"Use this medium anyway", "Insert another medium"}));
    // The answer has the focus, so that the keyboard reaches it at once.
    EXPECT_EQ(r.value("focused", ""), "Use this medium anyway");
    EXPECT_EQ(r.value("result", ""), "Done: cdrecord success") << r.dump();
    EXPECT_EQ(readTree(drives.device("cd")), fingerprint(files));
}

TEST_F(BrowserClient, CancelWhileWaitingForTheMedium) {
    start();
    std::string root = work.file("pick");
    makeFolder(root, 3, 0);
    nlohmann::json r = scenario("cancel", {root + "/tree"});
    EXPECT_NE(r.value("cancelNote", "").find("release the drive"), std::string::npos) << r.dump();
    EXPECT_EQ(r.value("result", "").rfind("Cancelled: ", 0), 0u) << r.dump();
    EXPECT_EQ(drives.status("cd")["sessions"], "0");
}

// Leaving the page ends the session and the job with it: the page asks first, and
// loaded again it says how the job ended once the drive is free.
TEST_F(BrowserClient, AReloadDuringTheMediumWaitIsAskedAndReported) {
    start();
    std::string root = work.file("pick");
    makeFolder(root, 3, 0);
    nlohmann::json r = scenario("reload", {root + "/tree"});
    EXPECT_EQ(r.value("dialog", ""), "beforeunload") << r.dump();
    // The server records the job it cancelled; the page shows that record.
    EXPECT_EQ(r.value("leftNote", ""),
              "The job the page left ended: reservation cancelled. The drive is free again. "
              "Status page")
        << r.dump();
    for (const auto& state : r["drives"])
        EXPECT_EQ(state, "free") << r.dump();
    EXPECT_EQ(drives.status("cd")["sessions"], "0");
}

// The server ends a session that stays idle; what the user chose stays, and the next
// start opens a new session for it.
TEST_F(BrowserClient, AfterTheIdleLimitTheNextJobOpensANewSession) {
    sandbox.set("maxIdleSeconds", "2");
    drives.insertBlank("cd", "CD-R");
    start();
    std::string root = work.file("pick");
    auto files = makeFolder(root, 4, 0);
    nlohmann::json r = scenario("idle", {root + "/tree"});
    EXPECT_EQ(r.value("idleText", ""), "The connection to the server ended.") << r.dump();
    EXPECT_TRUE(r.value("composeShown", false));
    EXPECT_EQ(r.value("result", ""), "Done: cdrecord success") << r.dump();
    EXPECT_EQ(readTree(drives.device("cd")), fingerprint(files));
}

TEST_F(BrowserClient, APageOfAnotherOriginIsRefused) {
    start();
    nlohmann::json r = scenario("origin");
    EXPECT_EQ(r.value("foreign", "").rfind("refused", 0), 0u) << r.dump();
    EXPECT_NE(r.value("own", "").find("Connected to 127.0.0.1:"), std::string::npos) << r.dump();
    EXPECT_TRUE(daemon->waitForText("WebSocket refused: the page is not from this server"));
}

TEST_F(BrowserClient, ThePageAtPhoneWidthInGerman) {
    start();
    std::string root = work.file("pick");
    makeFolder(root, 12, 0);
    nlohmann::json r = scenario("phone", {root + "/tree"});
    EXPECT_LE(r.value("scrollWidth", 9999), r.value("clientWidth", 0)) << r.dump();
    EXPECT_EQ(r.value("heading", ""), "Eine Disc brennen");
    EXPECT_EQ(r.value("start", ""), "Starten");
    EXPECT_EQ(r["bars"], nlohmann::json::array({true, true}));
    EXPECT_TRUE(fs::exists("screenshots/client-390.png"));
}

} // namespace
