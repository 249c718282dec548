// Audio tracks through the running daemon: uploads converted by mpg123, ogg123 and sox,
// server-side WAV files linked or converted, and the playing times of the listings.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string toolOutput(const std::vector<std::string>& argv) {
    std::string out;
    int status = runProgram(argv, out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << ": " << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string makeWAV(const std::string& file, int rate, int channels, int seconds) {
    toolOutput({"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                "-b", "16", file, "synth", std::to_string(seconds), "sine", "440"});
    return file;
}

std::string makeMP3(const std::string& file, const std::string& wav) {
    toolOutput({"/usr/bin/lame", "--quiet", "-b", "128", wav, file});
    return file;
}

std::string makeOgg(const std::string& file, const std::string& wav) {
    toolOutput({"/usr/bin/oggenc", "-Q", "-o", file, wav});
    return file;
}

// What sox itself reads from a file: rate, channels, bits and samples.
struct SoxView {
    std::string rate, channels, bits;
    long long samples = 0;
    std::string type;
};

SoxView soxView(const std::string& file) {
    SoxView v;
    v.rate = toolOutput({"/usr/bin/sox", "--i", "-r", file});
    v.channels = toolOutput({"/usr/bin/sox", "--i", "-c", file});
    v.bits = toolOutput({"/usr/bin/sox", "--i", "-b", file});
    v.type = toolOutput({"/usr/bin/sox", "--i", "-t", file});
    v.samples = std::stoll(toolOutput({"/usr/bin/sox", "--i", "-s", file}));
    return v;
}

uint32_t little32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Asserts a CD-audio WAV whose header sizes match the file and that plays about `seconds`.
void expectCDAudio(const std::string& file, int seconds, long long slackSamples) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    SoxView v = soxView(file);
    EXPECT_EQ(v.type, "wav");
    EXPECT_EQ(v.rate, "44100");
    EXPECT_EQ(v.channels, "2");
    EXPECT_EQ(v.bits, "16");
    EXPECT_NEAR(static_cast<double>(v.samples), seconds * 44100.0,
                static_cast<double>(slackSamples));
    std::string bytes = readFile(file);
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(little32(bytes, 40), bytes.size() - 44);
    EXPECT_EQ(little32(bytes, 4), bytes.size() - 8);
}

// mpg123 may keep a few frames of the encoder's delay and padding.
constexpr long long mp3Slack = 4410;

class AudioDaemon : public DaemonFixture {
protected:
    void SetUp() override {
        sandbox.set("MP3decoding", "true");
        sandbox.set("oggDecoding", "true");
        sandbox.set("mpg123Path", "/usr/bin/mpg123");
        sandbox.set("ogg123Path", "/usr/bin/ogg123");
        sandbox.set("soxPath", "/usr/bin/sox");
        configure();
        start();
        client = std::make_unique<LineClient>(sandbox.port());
    }
    virtual void configure() {}

    std::string exported(const std::string& name) const { return sandbox.path("export/" + name); }
    std::string scratch(const std::string& name) const { return sandbox.path(name); }

    // Sends the command line and its data bytes as the client does, and reads the reply.
    Reply upload(const std::string& line, const std::string& data) {
        client->sendRaw(line + "\n" + data);
        return client->readReply();
    }

    // The file of `item` in the one session directory of the spool.
    std::string spoolItem(const std::string& item) const {
        for (const auto& entry : fs::recursive_directory_iterator(sandbox.path("spool"))) {
            if (entry.path().filename() == item)
                return entry.path().string();
        }
        return "";
    }

    std::unique_ptr<LineClient> client;
};

TEST_F(AudioDaemon, UploadedMp3AndOggTracksAreConvertedInTwoPieces) {
    std::string mp3 =
        readFile(makeMP3(scratch("up.mp3"), makeWAV(scratch("up44.wav"), 44100, 2, 4)));
    std::string ogg =
        readFile(makeOgg(scratch("up.ogg"), makeWAV(scratch("upogg.wav"), 44100, 2, 3)));
    ASSERT_TRUE(client->command("newSession").ok());

    for (const auto& [kind, bytes] : {std::pair{std::string("mp3"), mp3}, {"ogg", ogg}}) {
        size_t half = bytes.size() / 2;
        Reply first =
            upload("putTrack " + kind + " " + std::to_string(half), bytes.substr(0, half));
        EXPECT_EQ(first.final, "OK file stored") << kind;
        Reply second =
            upload("putTrack continue " + std::to_string(bytes.size() - half), bytes.substr(half));
        EXPECT_EQ(second.final, "OK file stored") << kind;
    }
    // The mp3 track was finished when the ogg track began, the ogg track when the
    // session ends.
    ASSERT_TRUE(client->command("closeSession").ok());
    expectCDAudio(spoolItem("track001.wav"), 4, mp3Slack);
    expectCDAudio(spoolItem("track002.wav"), 3, 0);
}

TEST_F(AudioDaemon, ServerSideTracksAreLinkedWhenUsableAndConvertedOtherwise) {
    makeWAV(exported("cd.wav"), 44100, 2, 2);
    makeWAV(exported("low.wav"), 22050, 1, 3);
    makeMP3(exported("song.mp3"), makeWAV(scratch("song.wav"), 44100, 2, 2));
    ASSERT_TRUE(client->command("newSession").ok());
    EXPECT_EQ(client->command("linkTrack low.wav wav").final, "OK track linked");
    EXPECT_EQ(client->command("linkTrack cd.wav wav").final, "OK track linked");
    EXPECT_EQ(client->command("linkTrack song.mp3 mp3").final, "OK track linked");
    ASSERT_TRUE(client->command("closeSession").ok());

    expectCDAudio(spoolItem("track001.wav"), 3, 0);
    std::string linked = spoolItem("track002.wav");
    ASSERT_TRUE(fs::is_symlink(linked)) << linked;
    EXPECT_EQ(fs::read_symlink(linked), exported("cd.wav"));
    expectCDAudio(spoolItem("track003.wav"), 2, mp3Slack);
}

TEST_F(AudioDaemon, ListingsShowPlayingTimes) {
    fs::create_directories(exported("music"));
    std::string mp3 = makeMP3(exported("music/song.mp3"), makeWAV(scratch("l.wav"), 44100, 2, 6));
    std::string ogg = makeOgg(exported("music/tune.ogg"), makeWAV(scratch("o.wav"), 44100, 2, 5));
    std::string wav = makeWAV(exported("music/take.WAV"), 22050, 2, 3);
    writeFile(exported("music/broken.mp3"), "no frame here");
    writeFile(exported("music/notes.txt"), "text");

    Reply list = client->command("list music");
    EXPECT_EQ(list.final, "OK list done");
    auto size = [](const std::string& f) { return std::to_string(fs::file_size(f)); };
    EXPECT_TRUE(list.hasLine("HINT f " + size(mp3) + " song.mp3 MP3 6"));
    EXPECT_TRUE(list.hasLine("HINT f " + size(ogg) + " tune.ogg OGG 5"));
    EXPECT_TRUE(list.hasLine("HINT f " + size(wav) + " take.WAV WAV 3"));
    EXPECT_TRUE(list.hasLine("HINT f 13 broken.mp3 MP3 0"));
    EXPECT_TRUE(list.hasLine("HINT f 4 notes.txt"));

    Reply stat = client->command("stat music/song.mp3");
    EXPECT_TRUE(stat.ok()) << stat.final;
    EXPECT_TRUE(stat.hasLine("HINT f " + size(mp3) + " music/song.mp3 MP3 6"));
}

// A decoder that stops reading half-way: the upload fails, and the connection stays in
// step, so the next command is understood.
class DyingDecoderDaemon : public AudioDaemon {
    void configure() override {
        sandbox.set("mpg123Path", "/usr/bin/head");
        sandbox.set("mpg123Args", "-c 5000");
    }
};

TEST_F(DyingDecoderDaemon, FailsTheUploadAndKeepsTheConnectionInStep) {
    ASSERT_TRUE(client->command("newSession").ok());
    std::string data(300000, 'x');
    Reply reply = upload("putTrack mp3 " + std::to_string(data.size()), data);
    EXPECT_EQ(reply.final, "ERR unexpected end of converter");
    EXPECT_EQ(client->command("list .").final, "OK list done");
    EXPECT_EQ(client->command("closeSession").final, "OK ");
}

} // namespace
