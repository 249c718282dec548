/*
 * Runs AudioToWAV with plain commands and with the real decoders, and checks the WAV stream it
 * gives back. A test follows the order of a session: setInput and addInput announce a piece of the
 * upload, readOutput is called until it returns 0, and finishInput with a last drain fetches what
 * remains. Simple commands such as cat make the output predictable, so chunk sizes, failures and
 * the use of the input stream can be checked exactly. Real decoders are judged by length and by a
 * few properties of the samples.
 */
#include "spool/AudioToWAV.h"
#include "AudioFixture.h"
#include "foundation/BufferInputStream.h"
#include "foundation/Exception.h"
#include "foundation/Process.h"
#include "spool/MP3ToWAV.h"
#include "spool/OggToWAV.h"
#include "spool/WAVToWAV.h"
#include "support/TempDir.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

// argv[0] is the full path of the program and must be there. The converter takes over the process
// object and is returned with the decoder started.
std::unique_ptr<AudioToWAV> converterRunning(const std::vector<std::string>& argv) {
    auto converter = std::make_unique<AudioToWAV>();
    auto decoder = std::make_unique<Process>(argv[0].c_str());
    // Each argument goes through "%s", so a percent sign in it is not read as a format.
    for (size_t i = 1; i < argv.size(); i++)
        decoder->addArg("%s", argv[i].c_str());
    converter->startConverter(std::move(decoder));
    return converter;
}

// Takes chunks until readOutput returns 0, the way a session appends them to the track.
struct Output {
    // The header counts as output, so the sizes add up to the PCM bytes plus 44.
    std::vector<int> sizes;
    std::string bytes;

    // When readOutput throws, the chunks taken before stay here, and a later drain continues after
    // them. Each chunk is copied before the next call, so `data` need not stay valid any longer.
    void drain(AudioToWAV& converter) {
        const char* data = nullptr;
        int n;
        while ((n = converter.readOutput(&data)) > 0) {
            sizes.push_back(n);
            bytes.append(data, n);
        }
    }
};

// i * 7 alone repeats every 256 bytes, so chunks of 4096 would all look alike. The i / 251 term
// shifts them: byte 0 is 0 and byte 4096 is 16, so a lost, repeated or swapped chunk shows.
std::string pattern(size_t length) {
    std::string s(length, '\0');
    for (size_t i = 0; i < length; i++)
        s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

// Lowest byte first: 10036 is 0x2734 and gives 34 27 00 00.
std::string little(uint32_t value, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; i++)
        s += static_cast<char>(value >> (8 * i));
    return s;
}

// Signal 0 only asks whether the process exists. One that has ended but was not waited for still
// exists, so true means that it was reaped as well.
bool processGone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// ---- Chunking: `cat` as the decoder gives back exactly what it is fed.

class ConverterChunking : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(ConverterChunking, TenThousandBytesGiveThreeChunksAndTheirHeader) {
    const std::string pcm = pattern(10000);
    BufferInputStream stream((pcm + "NEXT").data(), 10004);
    auto converter = converterRunning({"/bin/cat"});
    const pid_t pid = converter->getConverter()->getPid();

    Output out;
    for (int piece : GetParam()) {
        converter->setInput(&stream);
        converter->addInput(piece);
        out.drain(*converter);
        // The call returns once its input is passed on; the same decoder waits for more.
        EXPECT_EQ(converter->getState(), AudioToWAV::stateOpen);
        EXPECT_EQ(converter->getConverter()->getPid(), pid);
    }
    // Only now may the decoder see the end of its input; until then an incomplete chunk is held
    // back for more.
    converter->finishInput();
    out.drain(*converter);
    EXPECT_EQ(converter->getState(), AudioToWAV::stateOutputEnded);

    // The 44 header bytes lead the first chunk, which leaves it 4052 bytes of PCM: 44 + 10000 =
    // 4096 + 4096 + 1852. The sizes must not depend on how the upload was cut.
    EXPECT_EQ(out.sizes, (std::vector<int>{4096, 4096, 1852}));
    EXPECT_EQ(converter->getTotal(), 10000);
    ASSERT_EQ(out.bytes.size(), 10044u);
    EXPECT_EQ(out.bytes.substr(AudioToWAV::headerSize), pcm);
    // Exactly the announced bytes were taken from the stream.
    char rest[8];
    EXPECT_EQ(stream.read(rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "NEXT");

    std::unique_ptr<FILE, int (*)(FILE*)> file(tmpfile(), fclose);
    ASSERT_TRUE(file);
    fwrite(out.bytes.data(), 1, out.bytes.size(), file.get());
    // The sizes are known only at the end, so the header is written over the first 44 bytes of the
    // finished file. The PCM after it must stay as it was.
    ASSERT_TRUE(converter->writeHeader(file.get()));
    rewind(file.get());
    // One byte more than expected, so that a file that has grown is noticed.
    std::string written(out.bytes.size() + 1, '\0');
    written.resize(fread(written.data(), 1, written.size(), file.get()));

    // The RIFF size leaves out its own first 8 bytes: 10000 + 44 - 8 = 10036. The byte rate is
    // 44100 * 4 = 176400.
    const std::string header = "RIFF" + little(10036, 4) + "WAVE" + "fmt " + little(16, 4) +
                               little(1, 2) + little(2, 2) + little(44100, 4) + little(176400, 4) +
                               little(4, 2) + little(16, 2) + "data" + little(10000, 4);
    ASSERT_EQ(written.size(), 10044u);
    EXPECT_EQ(written.substr(0, 44), header);
    EXPECT_EQ(written.substr(44), pcm);
}

// Every list adds up to 10000. The third begins with a single byte, too little for a chunk, and
// the last has pieces of 0, which must return without waiting or ending the decoder.
INSTANTIATE_TEST_SUITE_P(Pieces, ConverterChunking,
                         ::testing::Values(std::vector<int>{10000}, std::vector<int>{6000, 4000},
                                           std::vector<int>{1, 4095, 4096, 1808},
                                           std::vector<int>{0, 10000, 0}));

// ---- A decoder that stops before its input does.

struct DyingCase {
    const char* name;
    std::vector<std::string> argv;
    long long output; // PCM bytes it gives before it ends
};

class ConverterDecoderDies : public ::testing::TestWithParam<DyingCase> {};

TEST_P(ConverterDecoderDies, FailsAndSkipsTheRestOfTheUpload) {
    const size_t upload = 1000000; // far more than the pipe holds
    BufferInputStream stream((pattern(upload) + "NEXT").data(), static_cast<int>(upload + 4));
    auto converter = converterRunning(GetParam().argv);
    converter->setInput(&stream);
    converter->addInput(static_cast<long long>(upload));

    Output out;
    // The failure comes out of readOutput, and only after the unread part of the upload has been
    // taken from the stream. Otherwise the next request on the same stream would start in the
    // middle of audio data.
    std::string failure = thrownMessage([&] { out.drain(*converter); }, "none");
    EXPECT_EQ(failure, "unexpected end of converter");
    char rest[8];
    ASSERT_EQ(stream.read(rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "NEXT");

    // What the decoder did produce can still be drained, without a second failure.
    out.drain(*converter);
    converter->finishInput();
    out.drain(*converter);
    // The header is given even when the decoder produced nothing: 44 bytes in all for the program
    // that can't be executed, 5044 for the other.
    EXPECT_EQ(converter->getTotal(), GetParam().output);
    EXPECT_EQ(std::accumulate(out.sizes.begin(), out.sizes.end(), 0LL),
              GetParam().output + AudioToWAV::headerSize);
}

// A program that can't be executed is not noticed when it is started; it shows as a decoder that
// ended early, the same failure as the first case.
INSTANTIATE_TEST_SUITE_P(
    Decoders, ConverterDecoderDies,
    ::testing::Values(DyingCase{"ExitsAfterAPart", {"/usr/bin/head", "-c", "5000"}, 5000},
                      DyingCase{"CannotBeExecuted", {"/nonexistent/decoder"}, 0}),
    [](const ::testing::TestParamInfo<DyingCase>& info) { return info.param.name; });

TEST(Converter, StreamEndingEarlyFailsWithoutLosingWhatArrived) {
    const std::string pcm = pattern(3000);
    BufferInputStream stream(pcm.data(), 3000);
    auto converter = converterRunning({"/bin/cat"});
    converter->setInput(&stream);
    // Announces 2000 bytes more than the stream holds. The 3000 that came have already gone to the
    // decoder and must still come out after the failure.
    converter->addInput(5000);
    Output out;
    std::string failure = thrownMessage([&] { out.drain(*converter); }, "none");
    EXPECT_EQ(failure, "unexpected end of inStream");

    out.drain(*converter);
    converter->finishInput();
    out.drain(*converter);
    EXPECT_EQ(converter->getTotal(), 3000);
    EXPECT_EQ(out.bytes.substr(AudioToWAV::headerSize), pcm);
}

TEST(Converter, DestructionEndsARunningDecoder) {
    const std::string pcm = pattern(200000);
    BufferInputStream stream(pcm.data(), static_cast<int>(pcm.size()));
    auto converter = converterRunning({"/bin/cat"});
    const pid_t pid = converter->getConverter()->getPid();
    converter->setInput(&stream);
    converter->addInput(static_cast<long long>(pcm.size()));
    const char* data = nullptr;
    // One chunk taken; the decoder now blocks on a full output pipe.
    ASSERT_EQ(converter->readOutput(&data), AudioToWAV::bufferSize);
    // The decoder must be ended and reaped by the time the destructor returns, although neither
    // its input nor its output was finished.
    converter.reset();
    EXPECT_TRUE(processGone(pid));
}

// ---- The real decoders.

struct DecoderCase {
    const char* name;
    const char* kind;
    std::function<std::string()> make;
    // Counted after conversion to 44100 Hz, stereo, 16 bits, which is 176400 bytes per second
    // whatever the source format.
    long long pcmBytes;
    long long tolerance;
};

// Mean of the 16-bit little-endian samples: a sine is centred on 0 when signed.
double meanSample(const std::string& pcm) {
    double sum = 0;
    size_t n = pcm.size() / 2;
    for (size_t i = 0; i < n; i++) {
        auto lo = static_cast<unsigned char>(pcm[2 * i]);
        auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
        // The step through 16 bits restores the sign: FF FF becomes 65535 and then -1.
        sum += static_cast<int16_t>(static_cast<uint16_t>(lo | hi << 8));
    }
    return n > 0 ? sum / static_cast<double>(n) : 0;
}

class RealDecoder : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(RealDecoder, ConvertsAnUploadInTwoPiecesToCDAudio) {
    const DecoderCase& c = GetParam();
    const std::string encoded = readFile(c.make());
    ASSERT_FALSE(encoded.empty());
    BufferInputStream stream(encoded.data(), static_cast<int>(encoded.size()));
    std::unique_ptr<AudioToWAV> converter(AudioToWAV::forKind(c.kind));
    ASSERT_TRUE(converter);

    Output out;
    const long long half = static_cast<long long>(encoded.size()) / 2;
    // The second piece is the remainder, so an odd size loses no byte. The cut takes no notice of
    // frames or pages; the decoder must join them across it.
    for (long long piece : {half, static_cast<long long>(encoded.size()) - half}) {
        converter->setInput(&stream);
        converter->addInput(piece);
        out.drain(*converter);
    }
    converter->finishInput();
    out.drain(*converter);

    EXPECT_NEAR(static_cast<double>(converter->getTotal()), static_cast<double>(c.pcmBytes),
                static_cast<double>(c.tolerance));
    EXPECT_EQ(static_cast<long long>(out.bytes.size()), converter->getTotal() + 44);
    // Whole stereo frames of 4 bytes.
    EXPECT_EQ(converter->getTotal() % 4, 0);
    std::string pcm = out.bytes.substr(AudioToWAV::headerSize);
    // Silence of the right length would pass the checks above.
    EXPECT_NE(pcm.find_first_not_of('\0'), std::string::npos);
    EXPECT_LT(std::abs(meanSample(pcm)), 1000.0);
}

// mpg123 may keep the encoder's delay and padding (a few frames), above all when it
// resamples; a tenth of a second allows for that.
constexpr long long mp3Slack = 17640;

// The 22050 Hz mono sources grow fourfold, twice for the rate and twice for the channels: 88200
// bytes become 352800. Ogg and WAV keep the exact length and get no tolerance. The mixed spellings
// show that the case of the kind is ignored.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RealDecoder,
    ::testing::Values(
        DecoderCase{"Mp3Stereo", "mp3",
                    [] {
                        return audiotest::makeMP3("dec44.mp3",
                                                  audiotest::makeWAV("dec44.wav", 44100, 2, 3));
                    },
                    3 * 176400, mp3Slack},
        DecoderCase{"Mp3MonoResampled", "MP3",
                    [] {
                        return audiotest::makeMP3("dec22.mp3",
                                                  audiotest::makeWAV("dec22.wav", 22050, 1, 2),
                                                  {"-m", "m", "--resample", "22.05"});
                    },
                    2 * 176400, mp3Slack},
        DecoderCase{"Ogg", "ogg",
                    [] {
                        return audiotest::makeOgg("dec.ogg",
                                                  audiotest::makeWAV("decogg.wav", 44100, 2, 3));
                    },
                    3 * 176400, 0},
        DecoderCase{"WavResampled", "wav",
                    [] { return audiotest::makeWAV("dec22m.wav", 22050, 1, 2); }, 2 * 176400, 0},
        DecoderCase{
            "WavEightBitUnsigned", "Wav",
            [] { return audiotest::makeWAV("dec8.wav", 44100, 1, 1, "unsigned-integer", 8); },
            176400, 0}),
    [](const ::testing::TestParamInfo<DecoderCase>& info) { return info.param.name; });

// Other kinds give a null pointer, not an exception, so a caller must test for it. The casts below
// also give null for a null pointer, so a missing converter fails the check like a wrong one.
TEST(Converter, OnlyAudioKindsGetOne) {
    for (const char* kind : {"dir", "iso", "image", "inf", ""}) {
        std::unique_ptr<AudioToWAV> none(AudioToWAV::forKind(kind));
        EXPECT_FALSE(none) << kind;
    }
    std::unique_ptr<AudioToWAV> mp3(AudioToWAV::forKind("Mp3"));
    EXPECT_NE(dynamic_cast<MP3ToWAV*>(mp3.get()), nullptr);
    std::unique_ptr<AudioToWAV> ogg(AudioToWAV::forKind("OGG"));
    EXPECT_NE(dynamic_cast<OggToWAV*>(ogg.get()), nullptr);
    std::unique_ptr<AudioToWAV> wav(AudioToWAV::forKind("wav"));
    EXPECT_NE(dynamic_cast<WAVToWAV*>(wav.get()), nullptr);
}

} // namespace
