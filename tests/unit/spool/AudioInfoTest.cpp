/*
 * Checks what the WAV, MP3 and Ogg readers report about a file, and the message each throws for a
 * file it refuses. Inputs come either from real encoders, which prove the readers against ordinary
 * files, or from hand-made bytes, which reach header values and damage that an encoder would not
 * give. The refusal tests of all three readers share one path: a FailureCase makes the file,
 * failureOf constructs the reader on it, and expected completes the message to compare. Playing
 * times are whole seconds.
 */
#include "AudioFixture.h"
#include "foundation/Exception.h"
#include "spool/MP3Info.h"
#include "spool/OggInfo.h"
#include "spool/WAVInfo.h"
#include "support/TempDir.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using audiotest::path;

// A file that starts with `bytes` and is padded with zeros to `size` bytes.
std::string bytesFile(const std::string& name, const std::string& bytes, off_t size = 0) {
    std::string file = path(name);
    writeFile(file, bytes);
    // truncate lengthens the file with zero bytes but would also cut it, so a size other than 0
    // must not be below the length of `bytes`. With 0 the file keeps exactly the bytes written.
    if (size > 0) {
        EXPECT_EQ(truncate(file.c_str(), size), 0);
    }
    return file;
}

// The readers do all their parsing in the constructor, so constructing one is the whole test. A
// reader that accepts the file gives "no failure", which matches none of the expected messages and
// so fails the comparison.
template <typename Reader> std::string failureOf(const std::string& file) {
    return thrownMessage([&] { Reader reader(file.c_str()); }, "no failure");
}

// A failing input: how to make it and the message it must give.
struct FailureCase {
    const char* name;
    std::function<std::string()> make;
    std::string message; // "Cannot open " is completed with the path
};

// Only the open failure names the file. The path is known only after make() has run, so it can't
// be part of the case itself; the other messages are compared whole, as they stand.
std::string expected(const FailureCase& c, const std::string& file) {
    return c.message == "Cannot open " ? c.message + file : c.message;
}

// Becomes part of the test's name, so googletest needs it to be unique within the suite and made
// of letters and digits.
std::string caseName(const ::testing::TestParamInfo<FailureCase>& info) {
    return info.param.name;
}

// ---- WAVInfo

struct WAVCase {
    int rate;
    int channels;
    // May have a fraction, but seconds * rate should be a whole number of samples: 1.5 at 48000 is
    // 72000.
    double seconds;
    bool cdAudio;
};

class WAVInfoOfGenerated : public ::testing::TestWithParam<WAVCase> {};

TEST_P(WAVInfoOfGenerated, GivesTheFormatAndPlayingTime) {
    const WAVCase& c = GetParam();
    std::string file =
        audiotest::makeWAV("w" + std::to_string(c.rate) + "-" + std::to_string(c.channels) + ".wav",
                           c.rate, c.channels, c.seconds);
    WAVInfo info(file.c_str());
    EXPECT_EQ(info.getFormat(), 1);
    EXPECT_EQ(info.getChannels(), c.channels);
    EXPECT_EQ(info.getSamplesPerSecond(), c.rate);
    // The factor 2 is the bytes of one 16-bit sample, makeWAV's default: 44100 * 2 * 2 = 176400
    // for CD audio.
    EXPECT_EQ(info.getBytesPerSecond(), c.rate * c.channels * 2);
    EXPECT_EQ(info.getBlockAlign(), c.channels * 2);
    EXPECT_EQ(info.getBitsPerSample(), 16);
    // The cast drops any fraction of a sample before the frame size is applied, so the result is
    // always whole frames. For 1.5 seconds at 48000 in stereo it is 72000 * 2 * 2 = 288000 bytes.
    EXPECT_EQ(info.getDataSize(), static_cast<long long>(c.seconds * c.rate) * c.channels * 2);
    // A part of a second is dropped, not rounded: the 1.5-second file plays for 1.
    EXPECT_EQ(info.playingTime(), static_cast<long long>(c.seconds));
    EXPECT_EQ(info.isCDAudio(), c.cdAudio);
}

// Two of the cases differ from CD audio in one property each: 48000 stereo in the rate, 44100 mono
// in the channels. isCDAudio must therefore check both.
INSTANTIATE_TEST_SUITE_P(Files, WAVInfoOfGenerated,
                         ::testing::Values(WAVCase{44100, 2, 3, true}, WAVCase{22050, 1, 2, false},
                                           WAVCase{48000, 2, 1.5, false},
                                           WAVCase{44100, 1, 2, false}));

// Rate and channels are those of a CD, so only the sample width can make isCDAudio false.
TEST(WAVInfo, EightBitStereoIsNotCDAudio) {
    std::string file = audiotest::makeWAV("w8.wav", 44100, 2, 1, "unsigned-integer", 8);
    WAVInfo info(file.c_str());
    EXPECT_EQ(info.getBitsPerSample(), 8);
    EXPECT_FALSE(info.isCDAudio());
}

class WAVInfoFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WAVInfoFailure, IsRefused) {
    std::string file = GetParam().make();
    EXPECT_EQ(failureOf<WAVInfo>(file), expected(GetParam(), file));
}

// Each damaged file starts as a good one from sox and breaks one thing, so the message can be
// traced to that check. The last case is an intact WAV whose samples are floating point: it passes
// as a WAV and is refused for its format, with a message of its own.
INSTANTIATE_TEST_SUITE_P(
    Files, WAVInfoFailure,
    ::testing::Values(
        FailureCase{"Missing", [] { return path("missing.wav"); }, "Cannot open "},
        FailureCase{"FortyThreeBytes",
                    [] {
                        // One byte less than the 44-byte header of a plain PCM WAV.
                        return audiotest::truncated(
                            "w43.wav", audiotest::makeWAV("full.wav", 44100, 2, 1), 43);
                    },
                    "is not a WAV"},
        FailureCase{"NoRiff",
                    [] {
                        std::string wav = readFile(audiotest::makeWAV("rifx.wav", 44100, 2, 1));
                        // Turns the leading "RIFF" into "RIFX".
                        wav[3] = 'X';
                        return bytesFile("rifx.wav", wav);
                    },
                    "is not a WAV"},
        FailureCase{"NoWave",
                    [] {
                        std::string wav = readFile(audiotest::makeWAV("avi.wav", 44100, 2, 1));
                        // Bytes 8 to 11 hold the form type, after "RIFF" and the 4-byte size. The
                        // replacement has the same length, so nothing behind it moves.
                        wav.replace(8, 4, "AVI ");
                        return bytesFile("avi.wav", wav);
                    },
                    "is not a WAV"},
        FailureCase{
            "FloatingPoint",
            [] { return audiotest::makeWAV("float.wav", 44100, 2, 1, "floating-point", 32); },
            "has an invalid format"}),
    caseName);

// ---- MP3Info

struct FrameCase {
    const char* name;
    std::string bytes;
    int version;
    int layer;
    // In kbit/s, also where the header gives no usable rate: 1 for free format and 0 for a
    // reserved layer.
    int bitRate;
    // In Hz, or -1 when the header holds the reserved rate index.
    int rate;
    int channels;
    // Bytes passed over before the header that was accepted.
    long long skipped;
};

class MP3InfoOfFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(MP3InfoOfFrame, ReadsTheFirstFrameHeader) {
    const FrameCase& c = GetParam();
    // The zeros after the header hold no other sync byte, so the result can come only from
    // `bytes`, and they fix the file size checked below.
    std::string file = bytesFile(std::string(c.name) + ".mp3", c.bytes, 10000);
    MP3Info info(file.c_str());
    EXPECT_EQ(info.getVersion(), c.version);
    EXPECT_EQ(info.getLayer(), c.layer);
    EXPECT_EQ(info.getBitRate(), c.bitRate);
    EXPECT_EQ(info.getSamplesPerSecond(), c.rate);
    EXPECT_EQ(info.getChannels(), c.channels);
    EXPECT_EQ(info.getSkippedBytes(), c.skipped);
    // 1 kbit is 1000 bits or 125 bytes, so 128 kbit/s is 16000 bytes per second.
    EXPECT_EQ(info.getBytesPerSecond(), c.bitRate * 125);
    EXPECT_EQ(info.getFileSize(), 10000);
}

// The fields can be followed by hand. In FF FB 90 44 the low half of FB says MPEG 1, layer 3; 9 is
// the bit-rate index for 128 and the 0 after it selects 44100; the top two bits of 44 say joint
// stereo, thus 2 channels. The same index means another rate in another version and layer: 9 is
// 144 in MPEG 2 layer 1. Reserved values are reported, not refused.
INSTANTIATE_TEST_SUITE_P(
    Headers, MP3InfoOfFrame,
    ::testing::Values(
        FrameCase{"Mpeg1Layer3JointStereo", std::string("\xFF\xFB\x90\x44", 4), 1, 3, 128, 44100, 2,
                  0},
        // A lone byte, 0xFF with a byte below 0xF0, and a header with bit-rate index 15
        // are skipped with 1, 2 and 3 bytes.
        FrameCase{"AfterFalseSyncs", std::string("a\xFF\xE0\xFF\xFB\xF0\xFF\xFB\x90\x44", 10), 1, 3,
                  128, 44100, 2, 6},
        FrameCase{"Mpeg1Layer1Mono", std::string("\xFF\xFF\xE4\xC0", 4), 1, 1, 448, 48000, 1, 0},
        FrameCase{"Mpeg1Layer2", std::string("\xFF\xFD\xE8\x00", 4), 1, 2, 384, 32000, 2, 0},
        FrameCase{"Mpeg2Layer3Mono", std::string("\xFF\xF3\x88\xC0", 4), 2, 3, 64, 16000, 1, 0},
        FrameCase{"Mpeg2Layer1", std::string("\xFF\xF7\x94\x80", 4), 2, 1, 144, 24000, 2, 0},
        FrameCase{"Mpeg2Layer2", std::string("\xFF\xF5\xE0\x00", 4), 2, 2, 160, 22050, 2, 0},
        FrameCase{"FreeFormatReservedRate", std::string("\xFF\xF5\x0C\x00", 4), 2, 2, 1, -1, 2, 0},
        FrameCase{"ReservedLayer", std::string("\xFF\xF9\x90\x00", 4), 1, 0, 0, 44100, 2, 0}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// The header alone decides the byte rate, so zeros can stand for the audio: 4000000 / 16000 = 250
// seconds.
TEST(MP3Info, PlayingTimeIsFileSizeOverByteRate) {
    std::string file = bytesFile("long.mp3", std::string("\xFF\xFB\x90\x44", 4), 4000000);
    MP3Info info(file.c_str());
    EXPECT_EQ(info.getBytesPerSecond(), 16000);
    EXPECT_EQ(info.getChannels(), 2);
    EXPECT_EQ(info.playingTime(), 250);

    // The reserved layer has bit rate 0 and so a byte rate of 0. The playing time must then be 0,
    // without a division by it.
    std::string reserved = bytesFile("reserved.mp3", std::string("\xFF\xF9\x90\x00", 4), 4000000);
    EXPECT_EQ(MP3Info(reserved.c_str()).playingTime(), 0);
}

TEST(MP3Info, ReadsFilesMadeByLame) {
    std::string stereo = audiotest::makeMP3(
        "stereo.mp3", audiotest::makeWAV("mp3src44.wav", 44100, 2, 6), {"-b", "128"});
    MP3Info a(stereo.c_str());
    EXPECT_EQ(a.getVersion(), 1);
    EXPECT_EQ(a.getLayer(), 3);
    EXPECT_EQ(a.getBitRate(), 128);
    EXPECT_EQ(a.getSamplesPerSecond(), 44100);
    EXPECT_EQ(a.getChannels(), 2);
    // The first frame starts at byte 0, with no tag before it.
    EXPECT_EQ(a.getSkippedBytes(), 0);
    EXPECT_EQ(a.playingTime(), 6);

    // 22050 Hz is a rate of MPEG 2, hence version 2. The resample option holds lame to that rate,
    // which it might otherwise change to suit the bit rate.
    std::string mono =
        audiotest::makeMP3("mono.mp3", audiotest::makeWAV("mp3src22.wav", 22050, 1, 8),
                           {"-m", "m", "-b", "64", "--resample", "22.05"});
    MP3Info b(mono.c_str());
    EXPECT_EQ(b.getVersion(), 2);
    EXPECT_EQ(b.getLayer(), 3);
    EXPECT_EQ(b.getBitRate(), 64);
    EXPECT_EQ(b.getSamplesPerSecond(), 22050);
    EXPECT_EQ(b.getChannels(), 1);
    EXPECT_EQ(b.playingTime(), 8);
}

class MP3InfoFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MP3InfoFailure, IsRefused) {
    std::string file = GetParam().make();
    EXPECT_EQ(failureOf<MP3Info>(file), expected(GetParam(), file));
}

// A frame needs four header bytes that are all present and valid, wherever the search finds them.
// The last case offers a second byte that is too low, then a header with bit-rate index 15, then
// an FF with nothing after it; the search must reach the end of the file and stop there.
INSTANTIATE_TEST_SUITE_P(
    Files, MP3InfoFailure,
    ::testing::Values(
        FailureCase{"Missing", [] { return path("missing.mp3"); }, "Cannot open "},
        FailureCase{"Empty", [] { return bytesFile("empty.mp3", ""); }, "is not a MP3"},
        FailureCase{"NoSync", [] { return bytesFile("zeros.mp3", "", 5000); }, "is not a MP3"},
        FailureCase{"HeaderCutAfterThreeBytes",
                    [] {
                        // The three bytes left are the start of a valid header; only the fourth is
                        // missing.
                        return audiotest::truncated(
                            "cut.mp3",
                            audiotest::makeMP3("whole.mp3",
                                               audiotest::makeWAV("cutsrc.wav", 44100, 2, 1)),
                            3);
                    },
                    "is not a MP3"},
        FailureCase{
            "OnlyFalseSyncs",
            [] { return bytesFile("false.mp3", std::string("\xFF\xE0\xFF\xFB\xF5\xFF", 6)); },
            "is not a MP3"}),
    caseName);

// ---- OggInfo

std::string littleEndian(uint64_t value, int bytes) {
    // Lowest byte first: 44100 is 0xAC44 and gives 44 AC 00 00 in four bytes. `bytes` may be at
    // most 8, since a shift by 64 or more is undefined.
    std::string s;
    for (int i = 0; i < bytes; i++)
        s += static_cast<char>(value >> (8 * i));
    return s;
}

TEST(OggInfo, ReadsAShortFileFromTheIdentificationHeaderOn) {
    std::string file =
        audiotest::makeOgg("short.ogg", audiotest::makeWAV("oggsrc3.wav", 44100, 2, 3));
    OggInfo info(file.c_str());
    // A file shorter than the tail is scanned from behind the identification header; a longer one
    // would take the other path, tested below, and make the position check meaningless.
    ASSERT_LT(info.getFileSize(), OggInfo::tailSize);
    EXPECT_EQ(info.getVorbisVersion(), 0);
    EXPECT_EQ(info.getChannels(), 2);
    EXPECT_EQ(info.getSamplesPerSecond(), 44100);
    // First page: 27 header bytes and one lacing value, then the 16 bytes read of the
    // identification packet.
    EXPECT_EQ(info.getScanPosition(), 44);
    // The granule position counts samples per channel, so stereo doesn't double it: 132300 for 3
    // seconds.
    EXPECT_EQ(info.getLastGranulePosition(), 3 * 44100);
    EXPECT_EQ(info.playingTime(), 3);
}

TEST(OggInfo, SearchesOnlyTheTailOfALongFile) {
    std::string file =
        audiotest::makeOgg("long.ogg", audiotest::makeWAV("oggsrc30.wav", 22050, 1, 30));
    OggInfo info(file.c_str());
    // More than twice the tail, so that the half cut off below still has at least a whole tail to
    // search.
    ASSERT_GT(info.getFileSize(), 2 * OggInfo::tailSize);
    EXPECT_EQ(info.getScanPosition(), info.getFileSize() - OggInfo::tailSize);
    // Channels and rate come from the header at the start, although the page search begins at the
    // tail.
    EXPECT_EQ(info.getChannels(), 1);
    EXPECT_EQ(info.getLastGranulePosition(), 30 * 22050);
    EXPECT_EQ(info.playingTime(), 30);

    // Cut in the middle, the tail holds no page that begins or ends the stream.
    std::string cut = audiotest::truncated("halfcut.ogg", file, info.getFileSize() / 2);
    OggInfo half(cut.c_str());
    EXPECT_EQ(half.getLastGranulePosition(), 0);
    EXPECT_EQ(half.playingTime(), 0);
}

TEST(OggInfo, FindsAPageHeaderRightAfterABrokenMatch) {
    // The identification packet is 7 + 4 + 1 + 4 = 16 bytes, with 2 channels and 44100 Hz. In
    // "xOOggS" the first O begins a match that fails at the second O, and that second O must be
    // tried as a new start or the page is missed. Its flag 4 marks the end of the stream, and
    // 441000 / 44100 gives 10 seconds.
    std::string bytes = std::string("\1vorbis", 7) + littleEndian(0, 4) + "\2" +
                        littleEndian(44100, 4) + "xOOggS" + std::string(1, '\0') + "\4" +
                        littleEndian(441000, 8) + "OggS" + std::string(1, '\0') + "\0" +
                        littleEndian(999999999, 8);
    std::string file = bytesFile("pages.ogg", bytes);
    OggInfo info(file.c_str());
    // The second page has neither flag, so the first one's position stays.
    EXPECT_EQ(info.getLastGranulePosition(), 441000);
    EXPECT_EQ(info.playingTime(), 10);
}

class OggInfoFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OggInfoFailure, IsRefused) {
    std::string file = GetParam().make();
    EXPECT_EQ(failureOf<OggInfo>(file), expected(GetParam(), file));
}

// The identification header is accepted only as the packet type byte 1, the word "vorbis" and all
// the fields read after it. Each case but the first and last leaves out one of these.
INSTANTIATE_TEST_SUITE_P(
    Files, OggInfoFailure,
    ::testing::Values(FailureCase{"Missing", [] { return path("missing.ogg"); }, "Cannot open "},
                      FailureCase{"CutBeforeTheHeader",
                                  [] {
                                      // Ends inside the 27-byte header of the first page, before
                                      // the packet begins.
                                      return audiotest::truncated(
                                          "cut20.ogg",
                                          audiotest::makeOgg(
                                              "cutsrc.ogg",
                                              audiotest::makeWAV("oggcut.wav", 44100, 2, 1)),
                                          20);
                                  },
                                  "no Vorbis identification header"},
                      FailureCase{"CutInsideTheHeaderFields",
                                  [] {
                                      // Has 12 of the 16 bytes: the sample rate is missing.
                                      return bytesFile("cutfields.ogg", std::string("\1vorbis", 7) +
                                                                            littleEndian(0, 4) +
                                                                            "\2");
                                  },
                                  "no Vorbis identification header"},
                      FailureCase{"WordWithoutPacketType",
                                  [] { return bytesFile("word.ogg", "vorbis vorbis vorbis"); },
                                  "no Vorbis identification header"},
                      FailureCase{"NewerVersion",
                                  [] {
                                      std::string ogg = readFile(audiotest::makeOgg(
                                          "v1.ogg", audiotest::makeWAV("oggv1.wav", 44100, 2, 1)));
                                      size_t at = ogg.find(std::string("\1vorbis", 7));
                                      // The version's lowest byte follows the 7 bytes matched. The
                                      // page checksum is not renewed, so this also shows that the
                                      // version is judged without checking it.
                                      ogg[at + 7] = 1;
                                      return bytesFile("v1.ogg", ogg);
                                  },
                                  "unknown vorbis_version 1"}),
    caseName);

} // namespace
