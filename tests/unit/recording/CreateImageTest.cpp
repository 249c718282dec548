// "createImage": the session's image sent to the client sector by sector, placeholder
// files announced instead of sent, and the transfer limit; "getImage": an image track
// of the session sent back in the same frames.
#include "JobSession.h"
#include "RecordingFixture.h"
#include "support/Drives.h"

#include <algorithm>

namespace {

// The download as the client sees it: the 701 sectors put together into an image,
// the 702 announcements with the sector they stand at, and everything else.
struct Download {
    std::string image;
    std::vector<std::pair<long long, std::string>> placeholders; // sector, text
    std::vector<std::string> lines;                              // all other lines
    long long frames = 0;
    bool numberedInOrder = true;
};

Download parse(const std::string& bytes) {
    Download d;
    size_t pos = 0;
    long long counter = 0;
    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        if (nl == std::string::npos)
            break;
        std::string line = bytes.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.rfind("701 sector ", 0) == 0) {
            counter++;
            d.numberedInOrder =
                d.numberedInOrder && line == "701 sector " + std::to_string(counter);
            d.image.resize(static_cast<size_t>(counter) * 2048, '\0');
            d.image.replace(static_cast<size_t>(counter - 1) * 2048, 2048, bytes, pos, 2048);
            pos += 2048;
            d.frames++;
        } else if (line.rfind("702 ", 0) == 0) {
            std::string text = line.substr(4);
            d.placeholders.emplace_back(counter, text);
            long long size = std::stoll(text);
            counter += 1 + (size - 1) / 2048;
        } else {
            d.lines.push_back(line);
        }
    }
    return d;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class CreateImage : public RecordingTest {
protected:
    // A session with a text file, a random file and, with `dummy`, a 5000-byte
    // placeholder; then "createImage" and a command that needs the session.
    Download download(bool dummy, size_t bigBytes = 300000) {
        big = randomBytes(bigBytes, 3) + "\n";
        std::vector<std::string> commands = {"setVolumeID Download",
                                             "newSession",
                                             "putFile readme.txt 6 644 0",
                                             "hello",
                                             "putFile big.bin " + std::to_string(big.size()) +
                                                 " 644 0",
                                             big.substr(0, big.size() - 1)};
        if (dummy)
            commands.push_back("putDummy movie.avi 5000 644 0 movie.avi");
        commands.push_back("createImage");
        commands.push_back("mkdir after 755 0");
        job.run(commands);
        return parse(job.received());
    }

    // A file of the image as isoinfo extracts it by its Rock Ridge name.
    std::string extract(const std::string& image, const std::string& name) {
        std::string path = sandbox.path("download.iso");
        writeFile(path, image);
        ProgramCall call;
        call.argv = {"isoinfo", "-i", path, "-R", "-x", name};
        ProgramResult r = runProgram(call);
        EXPECT_TRUE(r.ok()) << r.err;
        return r.out;
    }

    JobSession job;
    std::string big;
};

} // namespace

TEST_F(CreateImage, SendsTheImageAndClosesTheSession) {
    Download d = download(false);
    auto first = std::find(d.lines.begin(), d.lines.end(), "HINT writer reserved");
    ASSERT_LE(first + 3, d.lines.end());
    EXPECT_EQ(std::vector<std::string>(first, first + 3),
              (std::vector<std::string>{"HINT writer reserved", "HINT CD detected",
                                        "HINT making image"}));
    EXPECT_TRUE(has(d.lines, "OK cdrecord success"));
    EXPECT_TRUE(d.numberedInOrder);
    EXPECT_TRUE(d.placeholders.empty());
    EXPECT_EQ(extract(d.image, "/readme.txt"), "hello\n");
    EXPECT_EQ(extract(d.image, "/big.bin"), big);
    // The image is complete: its volume descriptor gives its own size.
    long long sectors = static_cast<unsigned char>(d.image[16 * 2048 + 80]) |
                        static_cast<unsigned char>(d.image[16 * 2048 + 81]) << 8 |
                        static_cast<unsigned char>(d.image[16 * 2048 + 82]) << 16;
    EXPECT_EQ(d.frames, sectors);
    EXPECT_TRUE(has(d.lines, "ERR no open session"));
    // mkisofs's closing "N extents written (M MB)" is no progress figure.
    for (const std::string& line : d.lines) {
        if (line.rfind("HINT percentDone ", 0) == 0) {
            EXPECT_LE(std::stod(line.substr(17)), 100.0) << line;
        }
    }
}

TEST_F(CreateImage, AnnouncesPlaceholdersInsteadOfSendingThem) {
    Download d = download(true);
    ASSERT_EQ(d.placeholders.size(), 1u);
    EXPECT_EQ(d.placeholders[0].second, "5000 movie.avi");
    EXPECT_TRUE(has(d.lines, "OK cdrecord success"));
    // The client puts its own copy where the placeholder stood.
    std::string movie = randomBytes(5000, 9);
    std::string image = d.image;
    size_t at = static_cast<size_t>(d.placeholders[0].first) * 2048;
    image.resize(std::max(image.size(), at + 3 * 2048), '\0');
    image.replace(at, movie.size(), movie);
    EXPECT_EQ(extract(image, "/movie.avi"), movie);
    EXPECT_EQ(extract(image, "/big.bin"), big);
}

TEST_F(CreateImage, TransferLimit) {
    struct Case {
        const char* limit;
        long long frames;
        const char* upload; // the 3000000 bytes as a file of the image or as an image track
        const char* command;
    };
    for (const Case c : {Case{"0", 0, "putFile big.bin 3000000 644 0", "createImage"},
                         Case{"1", 512, "putFile big.bin 3000000 644 0", "createImage"},
                         Case{"0", 0, "putTrack iso 3000000", "getImage"},
                         // An image track's size is known: nothing of it goes out.
                         Case{"1", 0, "putTrack iso 3000000", "getImage"}}) {
        SCOPED_TRACE(std::string(c.command) + " " + c.limit);
        sandbox.set("transferLimitMB", c.limit);
        load();
        JobSession session;
        session.run({"newSession", c.upload, randomBytes(2999999, 5), c.command});
        Download d = parse(session.received());
        EXPECT_EQ(d.frames, c.frames);
        EXPECT_TRUE(
            has(d.lines, std::string("ERR The transfer of image files is currently limited by the "
                                     "owner of the server to ") +
                             c.limit + " MB!"));
        if (std::string(c.command) == "getImage") {
            EXPECT_TRUE(std::none_of(d.lines.begin(), d.lines.end(), [](const std::string& l) {
                return l.rfind("HINT sectors", 0) == 0;
            }));
        }
    }
}

TEST_F(CreateImage, GetImageSendsTheLastImageTrackInWholeSectors) {
    std::string first = randomBytes(4096, 1), last = randomBytes(5000, 2);
    job.run({"newSession", "putTrack iso 4096", first, "putTrack iso 5000", last, "getImage",
             "putFile after.txt 2 644 0", "a"});
    Download d = parse(job.received());
    EXPECT_TRUE(has(d.lines, "HINT sectors 3"));
    EXPECT_TRUE(has(d.lines, "OK cdrecord success"));
    EXPECT_TRUE(d.numberedInOrder);
    // The track's bytes, its last sector filled up with zeros.
    EXPECT_EQ(d.image, last + std::string(3 * 2048 - 5000, '\0'));
    // The session stays open for more.
    EXPECT_TRUE(has(d.lines, "OK file stored"));
}

TEST_F(CreateImage, GetImageRefusesWhatIsNoImageTrackOfTheSession) {
    writeFile(sandbox.path("export/master.iso"), randomBytes(4096, 3));
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        const char* reply;
    } cases[] = {
        {"no session", {"getImage"}, "ERR no open session"},
        {"only files",
         {"newSession", "putFile a.txt 2 644 0", "a", "getImage"},
         "ERR the session holds no image track"},
        {"an empty track",
         {"newSession", "putTrack iso 0", "getImage"},
         "ERR the image track track001.iso is empty"},
        // linkTrack makes the track a link to the export area: never followed here.
        {"a linked track",
         {"newSession", "linkTrack master.iso iso", "getImage"},
         "ERR the image track track001.iso is not a file of the session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JobSession session;
        session.run(c.lines);
        Download d = parse(session.received());
        EXPECT_TRUE(has(d.lines, c.reply)) << session.received();
        EXPECT_EQ(d.frames, 0);
    }
}

TEST_F(CreateImage, NeedsASession) {
    job.run({"createImage"});
    EXPECT_TRUE(job.hasLine("ERR no open session"));
    EXPECT_TRUE(job.linesWith("701").empty());
}
