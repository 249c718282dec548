// Round trips through the emulated drives with the real genisoimage: what is burnt
// lands in `disc` and reads back, and the tools print what the server parses.
#include "SimFixture.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

// start and next are meaningful only when read is true, that is, when both numbers were scanned.
// Otherwise they may still hold -1.
struct Msinfo {
    bool read = false;
    int start = -1;
    int next = -1;
};

// The server scans the first line of "-msinfo" with "%d,%d".
Msinfo msinfo(const Drives& drives, const std::string& drive) {
    // With stderr merged into the output, a message printed ahead of the numbers becomes the first
    // line and makes the scan fail.
    ProgramCall merged;
    merged.mergeStderr = true;
    ProgramResult r = drives.run("cdrecord", {"dev=" + drives.device(drive), "-msinfo"}, merged);
    Msinfo m;
    std::vector<std::string> lines = linesOf(r.out);
    // The test for an empty list comes first because lines[0] must not be touched when the tool
    // printed nothing.
    m.read = !lines.empty() && sscanf(lines[0].c_str(), "%d,%d", &m.start, &m.next) == 2;
    return m;
}

// Start addresses of the numbered tracks of "-toc", scanned as the server does.
std::vector<int> tocTracks(const Drives& drives, const std::string& drive) {
    ProgramResult r = drives.run("cdrecord", {"dev=" + drives.device(drive), "-toc"});
    std::vector<int> starts;
    for (const std::string& line : linesOf(r.all())) {
        // A line whose track field is not a number, such as the one for the lead-out, fails the
        // scan and is left out of the result.
        int track = 0, lba = 0;
        if (line.rfind("track:", 0) == 0 &&
            sscanf(line.c_str(), "track: %d lba: %d", &track, &lba) == 2)
            starts.push_back(lba);
    }
    return starts;
}

// A WAV file of `bytes` of CD audio (44100 Hz, 16-bit stereo); 2352 bytes make a frame.
std::string wav(size_t bytes, char sample) {
    // Gives the lowest `bytes` bytes of v, least significant first, as RIFF files store numbers:
    // 44100 is 0xAC44, so le(44100, 4) yields 44 AC 00 00.
    auto le = [](uint32_t v, int bytes) {
        std::string s;
        for (int i = 0; i < bytes; i++)
            s += static_cast<char>(v >> (8 * i) & 0xFF);
        return s;
    };
    // The RIFF size counts everything after its own first 8 bytes: 36 bytes of remaining header
    // plus the samples. One frame of 2352 bytes therefore gives 2388, in a file of 2396 bytes.
    uint32_t data = static_cast<uint32_t>(bytes);
    return "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
           le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(data, 4) +
           std::string(data, sample);
}

} // namespace

TEST_F(SimTest, ImageWrittenOnTheFlyReadsBackEqual) {
    // The 300000 random bytes alone fill 147 sectors, and an ISO image begins with 16 reserved
    // ones, which is why the image must exceed 150 sectors below.
    std::string dir = tree("src", {{"readme.txt", "hello\n"}, {"sub/deep.txt", "deep\n"}}, 300000);
    drives.insertBlank("cd", "CD-R");
    std::string passed;
    // `passed` receives the bytes that went through the pipe. It is the reference for the
    // comparison with the medium, so the image need not be built a second time.
    ProgramResult r = burnOnTheFly("cd", dir, {}, true, &passed);
    ASSERT_TRUE(r.ok()) << r.all();
    long long sectors = static_cast<long long>(passed.size()) / 2048;
    ASSERT_GT(sectors, 150);
    // The sector count above comes from an integer division. A partial last sector would be
    // dropped there and would then be missing from the read-back.
    ASSERT_EQ(passed.size() % 2048, 0u);

    int total = 0, current = 0, remaining = 0;
    ASSERT_EQ(sscanf(lineWith(r.out, "Blocks total:").c_str(),
                     "Blocks total: %d Blocks current: %d Blocks remaining: %d", &total, &current,
                     &remaining),
              3);
    EXPECT_EQ(current, total); // a blank disc
    // burnOnTheFly pads images shorter than 512 sectors up to that length, so the track takes at
    // least 512. An image of 200 sectors gets 312 sectors of padding.
    long long trackSectors = std::max(sectors, 512LL);
    EXPECT_EQ(remaining, total - trackSectors);
    EXPECT_TRUE(
        hasLine(r.out, "Starting to write CD/DVD at speed 8 in real TAO mode for multi session."));
    // The last progress line reports the whole track, which the server counts as complete.
    int track = 0, written = 0, size = 0, fifo = 0;
    // Every matching line replaces the one before, which leaves the final progress line. Three
    // numbers are enough for a match, so a line without the fifo part counts too.
    std::string last;
    for (const std::string& line : linesOf(r.out))
        if (sscanf(line.c_str(), "Track %d: %d of %d MB written (fifo %d", &track, &written, &size,
                   &fifo) >= 3)
            last = line;
    ASSERT_FALSE(last.empty()) << r.out;
    // The kept line is scanned again because later lines can change the variables without
    // matching: one that begins with "Track 1:" stores the track number before the rest fails.
    sscanf(last.c_str(), "Track %d: %d of %d MB written (fifo %d", &track, &written, &size, &fifo);
    EXPECT_EQ(written, size);
    EXPECT_EQ(fifo, 100);
    EXPECT_TRUE(hasLine(r.out, "Fixating..."));
    EXPECT_TRUE(hasLine(r.out, "Fixating time:"));

    // Only the image's own sectors are read, so any padding after them stays out of the
    // comparison.
    std::string back = readBack("cd", sectors);
    ASSERT_EQ(back.size(), passed.size());
    // The contents are compared inside EXPECT_TRUE, so a failure prints the short message instead
    // of two binary images.
    EXPECT_TRUE(back == passed) << "the medium differs from what was written";
    // The burn used -multi, which leaves the disc open for a further session.
    EXPECT_EQ(drives.status("cd")["status"], "appendable");
    std::string files = listing("cd");
    EXPECT_NE(files.find("readme.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("big.bin"), std::string::npos) << files;
    EXPECT_EQ(tocTracks(drives, "cd"), std::vector<int>{0});
}

TEST_F(SimTest, ReadcdStopsAtTheEndOfTheWrittenArea) {
    std::string iso = image(tree("src", {{"a.txt", "a\n"}}), "a.iso");
    drives.insertImage("cd", "CD-ROM", iso);
    long long sectors = static_cast<long long>(readFile(iso).size()) / 2048;
    EXPECT_TRUE(readBack("cd", sectors) == readFile(iso));
    // sectors=A-B leaves B out; beyond the written end the drive reports an error.
    ProgramResult r = drives.run("readcd", {"dev=" + drives.device("cd"),
                                            "sectors=0-" + std::to_string(sectors + 1), "f=-"});
    EXPECT_NE(r.exitCode, 0);
    // The readable part still arrives in full before the error. With N sectors in the image, the
    // range asks for sectors 0 to N, and N is the first that fails.
    EXPECT_EQ(r.out.size(), readFile(iso).size());
    EXPECT_TRUE(hasLine(r.err, "Read error on sector " + std::to_string(sectors))) << r.err;
}

TEST_F(SimTest, MultiSessionAppendAndItsMsinfoNumbers) {
    drives.insertBlank("cd", "CD-R");
    Msinfo blank = msinfo(drives, "cd");
    EXPECT_FALSE(blank.read); // the server takes 0,0 for a blank disc

    std::string first = tree("one", {{"first.txt", "1\n"}});
    std::string passed;
    ProgramResult r = burnOnTheFly("cd", first, {}, true, &passed);
    ASSERT_TRUE(r.ok()) << r.all();
    // The track length includes the padding up to 512 sectors, and the next writable address is
    // counted from the end of that padded track, not from the end of the image.
    long long track1 = std::max(static_cast<long long>(passed.size()) / 2048, 512LL);
    Msinfo one = msinfo(drives, "cd");
    ASSERT_TRUE(one.read);
    EXPECT_EQ(one.start, 0);
    // Lead-out, lead-in and pre-gap of a first session take 11400 blocks.
    EXPECT_EQ(one.next, track1 + 11400);

    std::string second = tree("two", {{"second.txt", "2\n"}});
    // This is the -msinfo pair handed on unchanged: the start of the last session, then the
    // address where the new one will begin.
    std::string msArg = std::to_string(one.start) + "," + std::to_string(one.next);
    // burnOnTheFly gives these options to the size run as well as to the real one, so the
    // announced tsize fits the image with the merged tree.
    r = burnOnTheFly("cd", second, {"-C", msArg, "-M", drives.device("cd")}, true, &passed);
    ASSERT_TRUE(r.ok()) << r.all();
    long long track2 = std::max(static_cast<long long>(passed.size()) / 2048, 512LL);
    Msinfo two = msinfo(drives, "cd");
    ASSERT_TRUE(two.read);
    EXPECT_EQ(two.start, one.next);
    // A session after the first costs 6900 blocks instead of 11400. With two tracks padded to 512,
    // the first next address is 512 + 11400 = 11912 and the second is 11912 + 512 + 6900 = 19324.
    EXPECT_EQ(two.next, one.next + track2 + 6900);
    int total = 0, current = 0, remaining = 0;
    sscanf(lineWith(r.out, "Blocks total:").c_str(),
           "Blocks total: %d Blocks current: %d Blocks remaining: %d", &total, &current,
           &remaining);
    // The output is that of the second burn, so the current figure is what was left before it: the
    // total less the address where that session begins.
    EXPECT_EQ(current, total - one.next);

    // The last session holds the merged tree; the TOC's last track starts there.
    std::string files = listing("cd", two.start);
    EXPECT_NE(files.find("first.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("second.txt"), std::string::npos) << files;
    EXPECT_EQ(tocTracks(drives, "cd"), (std::vector<int>{0, one.next}));

    // A session without -multi closes the disc.
    r = burnOnTheFly("cd", tree("three", {{"third.txt", "3\n"}}),
                     {"-C", std::to_string(two.start) + "," + std::to_string(two.next), "-M",
                      drives.device("cd")},
                     false);
    ASSERT_TRUE(r.ok()) << r.all();
    EXPECT_TRUE(hasLine(r.out, "in real TAO mode for single session."));
    EXPECT_EQ(drives.status("cd")["status"], "closed");
    // A closed disc gives no numbers, just as a blank one does, so msinfo alone cannot tell the
    // two apart. The status check above does.
    EXPECT_FALSE(msinfo(drives, "cd").read);
}

TEST_F(SimTest, DataBeyondTheFreeBlocksMayNotFit) {
    // The random file alone needs 293 sectors, more than the 200 given for the disc below.
    std::string iso = image(tree("src", {{"a.txt", "a\n"}}, 600000), "big.iso");
    drives.insertBlank("cd", "CD-R", 200);
    ProgramResult r = drives.run(
        "cdrecord", {"dev=" + drives.device("cd"), "speed=8", "-v", "-data", "padsize=64s", iso});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(hasLine(r.all(), "may not fit on current disk")) << r.all();
    // The refusal comes before anything is written, so the same disc can serve the second attempt
    // with -overburn.
    EXPECT_EQ(drives.status("cd")["status"], "blank");

    r = drives.run("cdrecord", {"dev=" + drives.device("cd"), "-overburn", "speed=8", "-v", "-data",
                                "padsize=64s", iso});
    EXPECT_TRUE(r.ok()) << r.all();
    // There is no -multi in the command, so the disc is closed once the data is on it.
    EXPECT_EQ(drives.status("cd")["status"], "closed");
}

TEST_F(SimTest, DvdPlusRwWrittenWithGrowisofsThroughMkisofs) {
    drives.insertBlank("dvd", "DVD+RW");
    std::string dev = drives.device("dvd");
    ProgramResult info = drives.run("dvd+rw-mediainfo", {dev});
    EXPECT_TRUE(hasLine(info.out, "Mounted Media:         1Ah, DVD+RW")) << info.all();
    EXPECT_NE(lineWith(info.out, "Disc status:").find("blank"), std::string::npos);

    ProgramResult format = drives.run("dvd+rw-format", {"-force", dev});
    ASSERT_TRUE(format.ok()) << format.all();
    // The last figure scanned wins, and -1 remains if none was found. Where a figure is
    // overwritten with backspaces, linesOf rebuilds the full line: "* formatting 10.0%", five
    // backspaces and "20.0%" give a second line "* formatting 20.0%".
    float percent = -1;
    for (const std::string& line : linesOf(format.out))
        sscanf(line.c_str(), "* formatting %f", &percent);
    EXPECT_FLOAT_EQ(percent, 100.0f);

    // The image program comes from MKISOFS alone: "genisoimage" is not on the PATH.
    tmp.write("empty/.keep", "");
    std::string mkisofs = tmp.file("mkisofs");
    // The link has its own path, so the "Executing" line can show that growisofs took the program
    // from MKISOFS.
    ASSERT_EQ(symlink("/usr/bin/genisoimage", mkisofs.c_str()), 0);
    ProgramCall call;
    call.env = {"MKISOFS=" + mkisofs, "PATH=" + tmp.file("empty")};
    call.mergeStderr = true;
    // The source argument is ".", so the working directory decides what is written. It is changed
    // before each later growisofs run for the same reason.
    call.cwd = tree("first", {{"one.txt", "one\n"}}, 200000);
    ProgramResult r = drives.run(
        "growisofs",
        {"-Z", dev, "-use-the-force-luke=notray", "-speed=4", "-R", "-J", "-volid", "FIRST", "."},
        call);
    ASSERT_TRUE(r.ok()) << r.out;
    EXPECT_NE(lineWith(r.out, "Executing").find(mkisofs), std::string::npos);
    // Both numbers are byte counts. The total must exceed the 200000 bytes of the random file, and
    // the last pair printed must be equal.
    long long done = 0, total = 0;
    for (const std::string& line : linesOf(r.out))
        sscanf(line.c_str(), "%lld/%lld", &done, &total);
    EXPECT_GT(total, 200000);
    EXPECT_EQ(done, total);
    EXPECT_TRUE(hasLine(r.out, "writing lead-out"));
    EXPECT_FALSE(hasLine(r.out, "reloading tray")); // notray
    EXPECT_NE(listing("dvd").find("one.txt"), std::string::npos);
    info = drives.run("dvd+rw-mediainfo", {dev});
    EXPECT_EQ(lineWith(info.out, "Disc status:").find("blank"), std::string::npos) << info.out;
    EXPECT_EQ(lineWith(info.out, "Track State:").find("blank"), std::string::npos) << info.out;

    // "-M" grows the volume; growisofs names the numbers it passes on as " -C a,b".
    call.cwd = tree("second", {{"two.txt", "two\n"}});
    r = drives.run("growisofs", {"-M", dev, "-use-the-force-luke=notray", "-R", "-J", "."}, call);
    ASSERT_TRUE(r.ok()) << r.out;
    std::string executing = lineWith(r.out, " -C ");
    int a = -1, b = -1;
    // sscanf matches from the start of its input, so the pointer is first moved to " -C ". The
    // blank in front keeps it from matching inside another word.
    ASSERT_EQ(sscanf(executing.c_str() + executing.find(" -C "), " -C %d,%d", &a, &b), 2);
    // b is a sector address while total is in bytes, hence the factor 2048. The new data must not
    // begin before the end of the first image.
    EXPECT_GE(b * 2048LL, total);
    // No start address is given: on this medium the merged tree must show from sector 0, unlike on
    // the CD, where the last session's address is passed.
    std::string files = listing("dvd");
    EXPECT_NE(files.find("one.txt"), std::string::npos) << files;
    EXPECT_NE(files.find("two.txt"), std::string::npos) << files;

    // A dry run writes nothing.
    call.cwd = tree("third", {{"three.txt", "3\n"}});
    r = drives.run("growisofs", {"-M", dev, "-dry-run", "-R", "."}, call);
    ASSERT_TRUE(r.ok()) << r.out;
    EXPECT_EQ(listing("dvd").find("three.txt"), std::string::npos);
}

TEST_F(SimTest, GrowisofsRefusesWhatTheDriveCannotDo) {
    std::string dev = drives.device("dvd");
    ProgramCall merged;
    merged.mergeStderr = true;
    // Nothing has been inserted yet, so this is the case of an empty drive. The find must return
    // 0, which means that the message opens the line.
    ProgramResult r = drives.run("growisofs", {"-Z", dev, "-R", "."}, merged);
    EXPECT_EQ(lineWith(r.out, ":-( unable to open64(").find(":-( unable to open64("), 0u) << r.out;

    // The DVD writer accepts a CD-R, so the refusal has to come from growisofs looking at the
    // medium.
    drives.insertBlank("dvd", "CD-R");
    r = drives.run("growisofs", {"-Z", dev, "-R", "."}, merged);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(hasLine(r.out, ":-( " + dev + ": media is not recognized as recordable DVD"))
        << r.out;

    // -M needs an existing volume to grow, and a blank disc has none.
    drives.insertBlank("dvd", "DVD+R");
    r = drives.run("growisofs", {"-M", dev, "-R", "."}, merged);
    EXPECT_TRUE(hasLine(r.out, "you most likely want to use -Z option")) << r.out;
}

TEST_F(SimTest, BlankingErasesCdRwAndRefusesCdR) {
    std::string iso = image(tree("src", {{"a.txt", "a\n"}}), "a.iso");
    // The last argument leaves the recorded disc open, as the "appendable" status of the CD-R
    // further down shows.
    drives.insertImage("cd", "CD-RW", iso, true);
    ProgramResult r =
        drives.run("cdrecord", {"dev=" + drives.device("cd"), "blank=fast", "speed=4", "-v"});
    ASSERT_TRUE(r.ok()) << r.all();
    EXPECT_TRUE(hasLine(r.out, "Is erasable"));
    EXPECT_TRUE(hasLine(r.out, "in real BLANK mode for single session."));
    EXPECT_EQ(drives.status("cd")["status"], "blank");
    r = drives.run("cdrecord", {"dev=" + drives.device("cd"), "-toc"});
    EXPECT_TRUE(hasLine(r.all(), "Cannot read TOC header")) << r.all();

    drives.insertImage("cd", "CD-R", iso, true);
    r = drives.run("cdrecord", {"dev=" + drives.device("cd"), "blank=fast", "speed=4", "-v"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(hasLine(r.out, "Is not erasable"));
    // The server takes the text in parentheses of the failed command's sense code.
    EXPECT_TRUE(
        hasLine(r.out, "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format)"))
        << r.all();
    // After the refusal the CD-R must be as before: still open, with its one track at address 0.
    EXPECT_EQ(drives.status("cd")["status"], "appendable");
    EXPECT_EQ(tocTracks(drives, "cd"), std::vector<int>{0});
}

TEST_F(SimTest, DvdRwBlankedWithZeros) {
    std::string iso = image(tree("src", {{"a.txt", "a\n"}}), "a.iso");
    drives.insertImage("dvd", "DVD-RW", iso);
    std::string dev = drives.device("dvd");
    ProgramCall merged;
    merged.mergeStderr = true;
    // The part after "=" is the source to write, so growisofs takes zeros directly and builds no
    // image. The emulated disc must then report itself as blank, not as recorded with zeros.
    ProgramResult r =
        drives.run("growisofs", {"-Z", dev + "=/dev/zero", "-use-the-force-luke"}, merged);
    ASSERT_TRUE(r.ok()) << r.out;
    EXPECT_EQ(drives.status("dvd")["status"], "blank");
    ProgramResult info = drives.run("dvd+rw-mediainfo", {dev});
    EXPECT_NE(lineWith(info.out, "Disc status:").find("blank"), std::string::npos) << info.out;
}

TEST_F(SimTest, MasterCopiesLandOnTheTarget) {
    drives.addDrive("reader", "--reader");
    std::string iso = image(tree("master", {{"m.txt", "master\n"}}, 100000), "master.iso");
    std::string master = readFile(iso);
    drives.insertImage("reader", "CD-ROM", iso);
    drives.insertBlank("cd", "CD-R");

    std::vector<std::string> copy = {"copy",
                                     "-n",
                                     "--on-the-fly",
                                     "--simulate",
                                     "--speed",
                                     "8",
                                     "-v",
                                     "2",
                                     "--source-device",
                                     drives.device("reader"),
                                     "--device",
                                     drives.device("cd")};
    ProgramResult r = drives.run("cdrdao", copy);
    ASSERT_TRUE(r.ok()) << r.all();
    // The simulated copy must leave the disc blank, since the real copy below writes to the same
    // one.
    EXPECT_EQ(drives.status("cd")["status"], "blank");

    // Index 3 counts "copy", "-n" and "--on-the-fly" before it, so an argument added ahead of
    // --simulate would make this remove the wrong one.
    copy.erase(copy.begin() + 3); // without --simulate
    r = drives.run("cdrdao", copy);
    ASSERT_TRUE(r.ok()) << r.all();
    bool dataTrack = false;
    // Starting at -1 separates "no progress line" from a line that reports 0 MB, which is possible
    // with an image this small.
    int written = -1, total = 0;
    for (const std::string& line : linesOf(r.out)) {
        // Each line is scanned into its own variables, so one that matches only in part cannot
        // disturb the figures kept from an earlier line.
        int first = 0, flags = 0, w = 0, t = 0, buffer = 0;
        if (sscanf(line.c_str(), "%d DATA %d", &first, &flags) == 2 && first == 1)
            dataTrack = true;
        if (sscanf(line.c_str(), "Wrote %d of %d MB (Buffer %d", &w, &t, &buffer) >= 2) {
            written = w;
            total = t;
        }
    }
    bool progress = written >= 0;
    EXPECT_TRUE(dataTrack) << r.out;
    EXPECT_TRUE(progress) << r.out;
    EXPECT_EQ(written, total);
    EXPECT_TRUE(readBack("cd", static_cast<long long>(master.size()) / 2048) == master);

    // cdrecord copies the ISO 9660 volume of a device with -isosize.
    drives.insertBlank("cd", "CD-RW");
    r = drives.run("cdrecord", {"dev=" + drives.device("cd"), "-multi", "speed=8", "-v", "-isosize",
                                drives.device("reader")});
    ASSERT_TRUE(r.ok()) << r.all();
    EXPECT_TRUE(readBack("cd", static_cast<long long>(master.size()) / 2048) == master);
}

TEST_F(SimTest, RateSlowsTheTransfer) {
    std::string iso = image(tree("src", {{"a.txt", "a\n"}}, 1000000), "a.iso");
    drives.insertImage("cd", "CD-ROM", iso);
    long long sectors = static_cast<long long>(readFile(iso).size()) / 2048;
    ProgramCall call;
    call.env = {"QVBSIM_RATE=512"};
    // The steady clock is not moved by changes of the system time. The measured span includes
    // starting the program, which can only lengthen it.
    auto start = std::chrono::steady_clock::now();
    ProgramResult r = drives.run(
        "readcd",
        {"dev=" + drives.device("cd"), "speed=1", "sectors=0-" + std::to_string(sectors), "f=-"},
        call);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.ok()) << r.err;
    // About 1 MB at 512 KiB/s.
    EXPECT_GT(seconds, static_cast<double>(sectors) * 2.0 / 512.0 * 0.9);
}

TEST_F(SimTest, DummyRunsLeaveTheMediumAsItWas) {
    std::string iso = image(tree("src", {{"a.txt", "a\n"}}), "a.iso");
    drives.insertBlank("cd", "CD-RW");
    ProgramResult r = drives.run("cdrecord", {"dev=" + drives.device("cd"), "-dummy", "-multi",
                                              "speed=8", "-v", "-data", "padsize=64s", iso});
    ASSERT_TRUE(r.ok()) << r.all();
    EXPECT_TRUE(hasLine(r.out, "in dummy TAO mode for multi session."));
    // A dummy run goes through all the stages and prints the same messages, so only the status and
    // the disc contents show that nothing was written.
    EXPECT_TRUE(hasLine(r.out, "Fixating..."));
    EXPECT_EQ(drives.status("cd")["status"], "blank");
    EXPECT_EQ(readFile(drives.device("cd")), "");
}

TEST_F(SimTest, AudioTracksWrittenDiscAtOnce) {
    tmp.write("one.wav", wav(750 * 2352, 'a')); // 10 seconds
    tmp.write("two.wav", wav(300 * 2352, 'b')); // 4 seconds
    // One byte more than 300 whole frames, for the refusal at the end of the test.
    tmp.write("odd.wav", wav(300 * 2352 + 1, 'c'));
    drives.insertBlank("cd", "CD-R");
    std::vector<std::string> args = {
        "dev=" + drives.device("cd"), "speed=8",          "-v", "-pad", "-dao", "-text", "-useinfo",
        tmp.file("one.wav"),          tmp.file("two.wav")};
    ProgramResult r = drives.run("cdrecord", args);
    ASSERT_TRUE(r.ok()) << r.all();
    EXPECT_TRUE(hasLine(r.out, "in real SAO mode for single session."));
    std::vector<int> announced;
    for (const std::string& line : linesOf(r.out)) {
        int track = 0, mb = 0;
        // The word "audio" in the format keeps progress lines out: "Track 1: 5 of 7 MB" stops
        // after the first number and returns 1.
        if (sscanf(line.c_str(), "Track %d: audio %d", &track, &mb) == 2)
            announced.push_back(track);
    }
    EXPECT_EQ(announced, (std::vector<int>{1, 2}));
    r = drives.run("cdrecord", {"dev=" + drives.device("cd"), "-toc"});
    // The second track begins right after the 750 frames of the first, with no gap between them.
    EXPECT_EQ(tocTracks(drives, "cd"), (std::vector<int>{0, 750}));
    EXPECT_TRUE(hasLine(r.out, "control: 0 mode: -1"));
    EXPECT_EQ(drives.status("cd")["status"], "closed");

    // Without -pad a track must be whole frames.
    drives.insertBlank("cd", "CD-R");
    r = drives.run("cdrecord",
                   {"dev=" + drives.device("cd"), "speed=8", "-v", tmp.file("odd.wav")});
    EXPECT_NE(r.exitCode, 0);
    // The streams are not merged in this run, so the message is looked for in stderr.
    EXPECT_TRUE(hasLine(r.err, "Bad audio track size")) << r.all();
}
