// The streaming read of a disc into the session's current track, with a stand-in readcd
// that hands its sectors over in pieces of any size: what reaches the track, the progress
// hints, the session's and the store's figures, and the probe for the image size.
#include "JobSession.h"
#include "RecordingFixture.h"
#include "recording/PercentText.h"
#include "spool/Session.h"
#include "spool/Store.h"
#include "support/Thrown.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace {

constexpr size_t sectorBytes = 2048;

// Simulation off, so that run_readcd really runs its tool; the tool is a stand-in that
// writes the files piece00, piece01, ... to standard output one by one, with a message
// line on standard error after each. Every other readcd call goes to the emulator.
class ReadcdStream : public RecordingTest {
protected:
    void configure() override { sandbox.set("simulation", "off"); }

    void SetUp() override {
        RecordingTest::SetUp();
        w = writerIndex("cd");
        ASSERT_GE(w, 0);
    }

    // The stand-in's output; it ends with `result`.
    void standIn(const std::string& data, const std::vector<size_t>& pieces, int result) {
        std::filesystem::remove_all(sandbox.path("pieces"));
        std::filesystem::create_directories(sandbox.path("pieces"));
        size_t at = 0;
        for (size_t i = 0; i < pieces.size(); i++) {
            char name[32];
            snprintf(name, sizeof name, "piece%02zu", i);
            writeFile(sandbox.path(std::string("pieces/") + name), data.substr(at, pieces[i]));
            at += pieces[i];
        }
        std::string path = sandbox.path("readcd-standin");
        writeFile(path, "#!/bin/sh\ncase \" $* \" in *\" f=- \"*) ;; *) exec " +
                            drives.tool("readcd") + " \"$@\" ;; esac\n" + "for p in " +
                            sandbox.path("pieces") +
                            "/piece*; do cat \"$p\"; printf 'addr: %8d cnt: 32\\r' 1 >&2; "
                            "sleep 0.05; done\nexit " +
                            std::to_string(result) + "\n");
        chmod(path.c_str(), 0755);
        sandbox.set("readcdInternalPath", path);
        load();
    }

    // A new session with an empty image track, on the writer as a reservation leaves it.
    void openTrack(JobSession& job) {
        job.run({"newSession"});
        job.holdWriter(w);
        job.server().getSession()->newTrack("iso", true);
    }

    int w = -1;
};

} // namespace

TEST_F(ReadcdStream, WholeSectorsReachTheTrackWithOneHintEach) {
    struct Case {
        const char* name;
        std::vector<size_t> pieces;
        int count;
        int result;
        int maxMBytes;
        const char* message;
    };
    const Case cases[] = {
        // Sectors cut anywhere, more than a pipe's worth in one piece, and the part of a
        // sector at the end that never becomes whole.
        {"pieces that split sectors",
         {1000, 7192, 5000, 40 * sectorBytes + 100, 600 * sectorBytes, 700},
         646,
         0,
         100,
         ""},
        // Faster than the track is written: every piece of the writer in use at once.
        {"many sectors in one go", {4096 * sectorBytes + 3}, 4096, 0, 100, ""},
        {"a failing readcd", {3 * sectorBytes + 5}, 10, 255, 100, "readcd failed"},
        {"more than the session may hold",
         {400 * sectorBytes, 400 * sectorBytes},
         800,
         0,
         1,
         "session to big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t total = 0;
        for (size_t p : c.pieces)
            total += p;
        std::string data = randomBytes(total, static_cast<unsigned>(total));
        sandbox.set("maxMBytesPerSession", std::to_string(c.maxMBytes));
        standIn(data, c.pieces, c.result);
        JobSession job;
        openTrack(job);
        Session* session = job.server().getSession();
        std::string track = session->getCurrentItem().cString();
        int kbytesBefore = theStore.load()->getSizeInKBytes();

        size_t logged = log().size();
        EXPECT_EQ(thrownMessage([&] { job.server().run_readcd(job.drive(), 0, c.count); }),
                  c.message)
            << log().substr(logged);

        std::string stored = readFile(track);
        size_t sectors = stored.size() / sectorBytes;
        EXPECT_EQ(stored.size() % sectorBytes, 0u);
        EXPECT_EQ(stored, data.substr(0, stored.size()));
        if (*c.message == 0) {
            EXPECT_EQ(sectors, total / sectorBytes);
        }
        EXPECT_EQ(session->getSize(), static_cast<int64_t>(stored.size()));
        EXPECT_EQ(theStore.load()->getSizeInKBytes() - kbytesBefore,
                  static_cast<int>(stored.size() / 1024));
        if (c.maxMBytes == 1) {
            EXPECT_LE(stored.size(), 1024u * 1024);
            EXPECT_GT(sectors, 0u);
        }
        // One hint per stored sector, in printf's "%f" of the share read.
        std::vector<std::string> hints = job.linesWith("HINT percentDone ");
        ASSERT_EQ(hints.size(), sectors);
        for (size_t i = 0; i < sectors; i++) {
            char expected[64];
            snprintf(expected, sizeof expected, "HINT percentDone %f",
                     static_cast<double>(i + 1) * 100.0 / c.count);
            ASSERT_EQ(hints[i], expected) << i;
        }
        if (*c.message == 0 && !hints.empty()) {
            EXPECT_EQ(hints.back(), "HINT percentDone 100.000000");
        }
    }
}

TEST_F(ReadcdStream, TheProbeFindsTheImageSizeInThePrimaryVolumeDescriptor) {
    std::string dir = sandbox.path("probe-source");
    std::filesystem::create_directories(dir);
    writeFile(dir + "/a.bin", randomBytes(300000, 3));
    std::string image = sandbox.path("probe.iso");
    ProgramCall call;
    call.argv = {"genisoimage", "-quiet", "-R", "-V", "PROBE", "-o", image, dir};
    ProgramResult made = runProgram(call);
    ASSERT_TRUE(made.ok()) << made.err;
    std::string head = readFile(image).substr(0, 32 * sectorBytes);
    struct Case {
        const char* name;
        std::string data;
        int size;
    };
    const Case cases[] = {
        {"an ISO 9660 image", head, static_cast<int>(readFile(image).size() / sectorBytes)},
        {"no volume descriptor", std::string(32 * sectorBytes, '\0'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptor (sector 16) arrives cut in two.
        standIn(c.data, {16 * sectorBytes + 100, 16 * sectorBytes - 100}, 0);
        JobSession job;
        openTrack(job);
        EXPECT_EQ(job.server().run_readcd(job.drive(), 0, 0), c.size);
        EXPECT_EQ(readFile(job.server().getSession()->getCurrentItem().cString()), "");
        EXPECT_TRUE(job.linesWith("HINT percentDone").empty());
    }
}

TEST(PercentText, IsPrintfsFixedPointText) {
    // Every part of small wholes (512 has parts halfway between two texts) and of a CD,
    // samples of a DVD and of a whole beyond the exact range, and parts above the whole.
    for (long long whole : {1LL, 3LL, 7LL, 512LL, 1000LL, 307375LL, 2295104LL, 40000000LL}) {
        long long step = whole > 400000 ? whole / 99991 : 1;
        std::vector<long long> parts;
        for (long long part = 0; part <= whole; part += step)
            parts.push_back(part);
        for (long long part : {whole - 1, whole, whole + 1, 3 * whole})
            parts.push_back(part);
        for (long long part : parts) {
            char expected[64];
            snprintf(expected, sizeof expected, "%f",
                     static_cast<double>(part) * 100.0 / static_cast<double>(whole));
            char text[64];
            int n = PercentText::format(text, sizeof text, part, whole);
            ASSERT_STREQ(text, expected) << part << " of " << whole;
            ASSERT_EQ(n, static_cast<int>(strlen(expected)));
        }
    }
}
