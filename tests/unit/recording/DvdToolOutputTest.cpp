// The rules for the output of growisofs, dvd+rw-format and dvd+rw-mediainfo.
#include "recording/DvdToolOutput.h"
#include "foundation/Exception.h"
#include "writers/WriterStatus.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// Feeds single lines of tool output to a DvdToolOutput and checks what they do to the writer's
// status, the hints, the exceptions and the kept error text. ToolRun holds the status objects that
// the parser changes and collects the hints through a callback, so a test hands in lines in order
// and then reads the results from it. The parser carries state from one line to the next, which is
// why the table tests build a fresh ToolRun for each case. Capacity takes two steps: the lines go
// in first, then mediainfoCapacity turns them into block counts.
constexpr int total = DvdToolOutput::dvdBlocks;

// A writer as the DVD procedures leave it before the tool prints its first line.
struct ToolRun {
    WriterStatus writer;
    WriterStatus reader;
    std::vector<std::string> hints;
    std::string thrown; // message of the exception of the last line, if any
    // Declared last so that it is destroyed first: the parser works on writer, reader and hints,
    // which must outlive it.
    std::unique_ptr<DvdToolOutput> output;

    explicit ToolRun(bool withReader = false) {
        // Both block counts start at a full DVD, so a case can state its expected figures as total
        // minus what the line reports.
        writer.medium.blocksTotal = total;
        writer.medium.blocksCurrent = total;
        writer.state = writerWriting;
        // The callback captures this and the parser gets the members themselves, so a ToolRun must
        // stay where it was built. Without withReader the parser gets a null reader, as for a run
        // that is not a copy.
        output =
            std::make_unique<DvdToolOutput>(writer, withReader ? &reader : nullptr,
                                            [this](const char* text) { hints.push_back(text); });
    }
    void growisofs(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            try {
                // The device name is passed separately from the line, and messages use it: the
                // busy case names /dev/sr1 in its line but expects "unable to open /dev/dvd".
                output->growisofsLine(line.c_str(), "/dev/dvd");
            } catch (Exception* e) {
                // The exception is thrown as a pointer, so the catcher has to free it. The message
                // is copied into a std::string before owned goes out of scope, and the loop then
                // carries on with the next line.
                std::unique_ptr<Exception> owned(e);
                thrown = e->getMessage().cString();
            }
        }
    }
};

struct GrowisofsCase {
    std::vector<std::string> lines;
    std::vector<std::string> hints;
    std::string thrown;
    // An extra check of the state after the last line; it may be null when hints and exception say
    // enough.
    std::function<bool(const ToolRun&)> holds;
    const char* what;
};

// 1048576 bytes are 512 blocks of 2048, and half of the 2097152 bytes to write.
const std::string progressHalf =
    "    1048576/2097152 (50.0%) @4.0x, remaining 0:01 RBU 100.0% UBU  99.8%";

} // namespace

TEST(GrowisofsOutput, WritingRules) {
    const GrowisofsCase cases[] = {
        {{progressHalf},
         {"percentDone 50.000000"},
         "",
         [](const ToolRun& r) {
             // The remaining blocks come from the bytes written, not from the percentage: 1048576
             // / 2048 = 512 are gone from the total.
             return r.writer.percentDone == 50 && r.writer.medium.blocksRemaining == total - 512;
         },
         "byte progress"},
        {{"100/400"},
         {"percentDone 25.000000"},
         "",
         [](const ToolRun& r) { return r.writer.percentDone == 25; },
         "a total below one KiB"},
        {{" 40.00% done, estimate finish Mon Dec 21 01:00:00 2026",
          " 70.00% done, estimate finish Mon Dec 21 01:00:10 2026"},
         {"percentDone 40.000000", "percentDone 70.000000"},
         "",
         [](const ToolRun& r) { return r.writer.percentDone == 70; },
         "mkisofs percentages as read"},
        {{"Executing 'genisoimage -C 16,4096 -M /dev/dvd -R -J . | builtin_dd of=/dev/dvd'",
          " 40.00% done, estimate finish Mon Dec 21 01:00:00 2026",
          " 70.00% done, estimate finish Mon Dec 21 01:00:10 2026"},
         {"percentDone 0.000000", "percentDone 50.000000"},
         "",
         [](const ToolRun& r) {
             // The second number after -C is the block where the new session starts, so 4096
             // blocks are taken off blocksCurrent. The first percentage, 40, becomes the zero
             // point, and 70 then counts as (70 - 40) / (100 - 40) = 50 percent.
             return r.writer.percentDone == 50 && r.writer.medium.blocksCurrent == total - 4096;
         },
         "percentages after -C count from the first one"},
        {{"1234 extents written (2 MB)"},
         {"percentDone 100", "KByte 2468"},
         "",
         [](const ToolRun& r) {
             // An extent is one block of 2 KB. writtenExtents holds kilobytes, 1234 * 2 = 2468,
             // while blocksRemaining drops by the 1234 blocks themselves.
             return r.writer.medium.writtenExtents == 2468 &&
                    r.writer.medium.blocksRemaining == total - 1234;
         },
         "extents written"},
        {{"/dev/dvd: flushing cache", "/dev/dvd: writing lead-out"},
         {"fixating"},
         "",
         [](const ToolRun& r) {
             // The two closing lines give a single "fixating" hint, and the timeout becomes the
             // one for the lead-out.
             return r.writer.state == writerFixating && r.writer.percentDone == 0 &&
                    r.output->getTimeout() == DvdToolOutput::leadOutTimeout;
         },
         "lead-out"},
        {{"/dev/dvd: closing track", "/dev/dvd: closing session"},
         {"fixating"},
         "",
         [](const ToolRun& r) { return r.output->getTimeout() == DvdToolOutput::leadOutTimeout; },
         "closing a DVD+R session"},
        {{"/dev/dvd: reloading tray"},
         {},
         "",
         [](const ToolRun& r) { return r.output->getTrayReloaded(); },
         "tray reloaded"},
        {{":-( unable to open64(\"/dev/sr1\",O_RDONLY): Device or resource busy"},
         {},
         "unable to open /dev/dvd",
         [](const ToolRun& r) { return r.output->getErrorText().isEmpty(); },
         "device busy"},
        {{":-( write failed: Input/output error, aborting..."},
         {},
         ":-( write failed: Input/output error, aborting...",
         nullptr,
         "aborting"},
        {{":-( /dev/dvd: media is blank, you most likely want to use -Z option"},
         {},
         ":-( /dev/dvd: media is blank, you most likely want to use -Z option",
         nullptr,
         "appending to a blank medium"},
        {{":-( /dev/dvd: media is not blank", "- usage: growisofs"},
         {},
         "",
         [](const ToolRun& r) {
             // The text is kept without its ":-( " mark, and the usage line after it does not
             // replace it.
             return r.output->getErrorText().equals("/dev/dvd: media is not blank");
         },
         "frowning error text"},
        {{":-[ first", "FATAL: second", "another line"},
         {},
         "",
         [](const ToolRun& r) { return r.output->getErrorText().equals("second"); },
         "the last error text wins"},
        {{"Executing 'builtin_dd if=/dev/sr0 of=/dev/dvd obs=32k seek=0'",
          "/dev/dvd: \"Current Write Speed\" is 4.0x1385KBps."},
         {},
         "",
         [](const ToolRun& r) {
             // The slashes in the device paths and the "4.0x1385KBps" must not be taken for a
             // done/total pair or a percentage.
             return r.writer.percentDone == 0 && r.output->getErrorText().isEmpty();
         },
         "chatter changes nothing"},
    };
    for (const GrowisofsCase& c : cases) {
        ToolRun run;
        run.growisofs(c.lines);
        EXPECT_EQ(run.hints, c.hints) << c.what;
        EXPECT_EQ(run.thrown, c.thrown) << c.what;
        // Calling an empty std::function would throw, so cases with a null check skip it.
        if (c.holds) {
            EXPECT_TRUE(c.holds(run)) << c.what;
        }
    }
}

// The reader takes the figure of the latest line from both kinds of progress, bytes and
// percentages. It is no maximum: after 75 the next byte line brings it back to 50.
TEST(GrowisofsOutput, ACopyShowsItsProgressOnTheReaderToo) {
    ToolRun run(true);
    run.growisofs({progressHalf, " 75.00% done, estimate finish"});
    EXPECT_EQ(run.reader.percentDone.load(), 75);
    run.growisofs({progressHalf});
    EXPECT_EQ(run.reader.percentDone.load(), 50);
}

TEST(DvdToolOutput, BlankingAndFormattingProgress) {
    ToolRun blank;
    blank.output->blankLine("    1048576/4194304 (25.0%) @4.0x, remaining 0:03");
    // This line adds neither a second hint nor an error text, and the 25 percent from
    // 1048576/4194304 stays in place.
    blank.output->blankLine("Executing 'builtin_dd if=/dev/zero of=/dev/dvd obs=32k seek=0'");
    EXPECT_EQ(blank.hints, std::vector<std::string>{"percentDone 25.000000"});
    EXPECT_EQ(blank.writer.percentDone.load(), 25);
    EXPECT_TRUE(blank.output->getErrorText().isEmpty());
    blank.output->blankLine(":-( /dev/dvd: media is not rewritable, cannot fill it with zeros");
    EXPECT_STREQ(blank.output->getErrorText().cString(),
                 "/dev/dvd: media is not rewritable, cannot fill it with zeros");

    ToolRun format;
    // The "4.7" of the medium's size is no progress, so the only hint comes from the line after
    // it.
    format.output->formatLine("* 4.7GB DVD+RW media detected.");
    format.output->formatLine("* formatting  12.5%");
    EXPECT_EQ(format.hints, std::vector<std::string>{"percentDone 12.500000"});
    // The status keeps whole percents, so 12.5 is cut to 12, while the hint text keeps the
    // fraction.
    EXPECT_EQ(format.writer.percentDone.load(), 12);
}

namespace {

struct MediainfoCase {
    std::vector<std::string> lines;
    std::string type;
    // Compared with mediainfoBlank(): 1 when the disc status or the first track state says blank,
    // otherwise 0.
    int blank;
    const char* what;
};

} // namespace

TEST(DvdToolOutput, MediaInformation) {
    const MediainfoCase cases[] = {
        {{" Mounted Media:         1Ah, DVD+RW", " Disc status:           blank"},
         "DVD+RW",
         1,
         "blank DVD+RW"},
        {{" Mounted Media:         1Bh, DVD+R", " Disc status:           appendable",
          " Track State:           complete", " Track State:           invisible incremental"},
         "DVD+R",
         0,
         "written DVD+R"},
        {{" Mounted Media:         13h, DVD-RW Restricted Overwrite"}, "DVD-RW", 0, "DVD-RW"},
        {{" Mounted Media:         11h, DVD-R Sequential", " Track State:           blank"},
         "DVD-R",
         1,
         "blank first track"},
        {{" Track State:           complete", " Track State:           blank"},
         "kept",
         0,
         "only the first track state counts"},
        {{" Mounted Media:         09h, CD-R"}, "kept", 0, "a CD leaves the type alone"},
        // The names that contain shorter ones: each is its own type, none a CD.
        {{" Mounted Media:         2Bh, DVD+R Double Layer"}, "DVD+R-DL", 0, "DVD+R DL"},
        {{" Mounted Media:         15h, DVD-R Dual Layer Sequential"}, "DVD-R-DL", 0, "DVD-R DL"},
        {{" Mounted Media:         16h, DVD-R Dual Layer Jump"}, "DVD-R-DL", 0, "DVD-R DL jump"},
        {{" Mounted Media:         12h, DVD-RAM"}, "DVD-RAM", 0, "DVD-RAM"},
        {{" Mounted Media:         41h, BD-R SRM", " Disc status:           blank"},
         "BD-R",
         1,
         "blank BD-R"},
        {{" Mounted Media:         42h, BD-R RRM"}, "BD-R", 0, "BD-R random recording"},
        {{" Mounted Media:         43h, BD-RE"}, "BD-RE", 0, "BD-RE"},
    };
    for (const MediainfoCase& c : cases) {
        ToolRun run;
        // A marker that no tool line contains: if it is still there afterwards, the lines left the
        // type alone, as for a CD or when no medium is named.
        run.writer.medium.mediumType.assign("kept");
        for (const std::string& line : c.lines)
            run.output->mediainfoLine(line.c_str());
        EXPECT_STREQ(run.writer.medium.mediumType.cString(), c.type.c_str()) << c.what;
        EXPECT_EQ(run.output->mediainfoBlank(), c.blank) << c.what;
    }
}

// The capacity and the room for a new session, in blocks, from the lines
// dvd+rw-mediainfo prints for each kind of medium.
TEST(DvdToolOutput, MediaInformationCapacity) {
    struct Case {
        const char* what;
        // Chooses the calculation. When false, the total is the last track's start plus its free
        // blocks: 2032 + 24436752 = 24438784. When true, it is the formatted capacity, and the
        // room is that less the read capacity: 11826176 - 5000 = 11821176.
        bool overwritable;
        std::vector<std::string> lines;
        // Hides the file's constant of the same name inside this struct; the expected figures here
        // are written out in full.
        int total;
        int free;
        // False when the size comes from the lead-out alone, as for the closed DVD-R; the total is
        // still set then, but capacityFromTool is not.
        bool roomKnown = true;
    };
    // Several cases carry a tempting wrong figure: the blank DVD+R DL has a lead-out at 2086912,
    // half its real size, and the blank BD-R lists a smaller format capacity of 11826176.
    const Case cases[] = {
        {"blank BD-R",
         false,
         {" Mounted Media:         41h, BD-R SRM",
          "READ TRACK INFORMATION[#1]:", " Track State:           invisible incremental",
          " Track Start Address:   0*2KB", " Next Writable Address: 0*2KB",
          " Free Blocks:           12219392*2KB", " Track Size:            12219392*2KB",
          "READ FORMAT CAPACITIES:", " unformatted:\t\t12219392*2048=25025314816",
          " 00h(3000):\t\t11826176*2048=24220008448", "READ CAPACITY:          0*2048=0"},
         12219392,
         12219392},
        {"50 GB BD-R with one session",
         false,
         {" Track Start Address:   0*2KB", " Free Blocks:           0*2KB",
          " Track Size:            2032*2KB", " Track Start Address:   2032*2KB",
          " Free Blocks:           24436752*2KB", "READ CAPACITY:          2032*2048=4161536"},
         24438784,
         24436752},
        {"blank DVD+R DL",
         false,
         {" Mounted Media:         2Bh, DVD+R Double Layer",
          " Legacy lead-out at:    2086912*2KB=4273995776", " Track Start Address:   0*2KB",
          " Free Blocks:           4173824*2KB"},
         4173824,
         4173824},
        {"closed DVD-R: only the lead-out tells the size",
         false,
         {" Legacy lead-out at:    2295104*2KB=4700372992", " Track Start Address:   0*2KB",
          " Free Blocks:           0*2KB"},
         2295104,
         0,
         false},
        {"written BD-RE: the format capacity, less what it holds",
         true,
         {" Mounted Media:         43h, BD-RE", " Track Start Address:   0*2KB",
          " Free Blocks:           0*2KB", " formatted:\t\t11826176*2048=24220008448",
          " 00h(3000):\t\t12219392*2048=25025314816", "READ CAPACITY:          5000*2048=10240000"},
         11826176,
         11821176},
    };
    for (const Case& c : cases) {
        ToolRun run;
        // ToolRun starts with the size of a DVD; clearing it proves that the total comes from the
        // lines.
        run.writer.medium.blocksTotal = 0;
        run.writer.medium.blocksRemaining = 0;
        for (const std::string& line : c.lines)
            run.output->mediainfoLine(line.c_str());
        // Called after the last line, because with several tracks the figures of the last one
        // count.
        run.output->mediainfoCapacity(c.overwritable);
        EXPECT_EQ(run.writer.medium.blocksTotal.load(), c.total) << c.what;
        EXPECT_EQ(run.writer.medium.blocksRemaining.load(), c.free) << c.what;
        EXPECT_EQ(run.writer.medium.capacityFromTool.load(), c.roomKnown) << c.what;
    }
    // With a medium type but no block figures, the total stays at the 0 set here and
    // capacityFromTool stays false.
    ToolRun silent;
    silent.writer.medium.blocksTotal = 0;
    silent.output->mediainfoLine(" Mounted Media:         41h, BD-R SRM");
    silent.output->mediainfoCapacity(false);
    EXPECT_FALSE(silent.writer.medium.capacityFromTool.load()) << "no figures, no capacity";
    EXPECT_EQ(silent.writer.medium.blocksTotal.load(), 0);
}

// Garbled numbers (found by fuzzing) are no progress: nothing overflows, the figures
// and the percentage stay within their ranges.
TEST(DvdToolOutput, OutOfRangeNumbersAreIgnored) {
    ToolRun run;
    // The values sit at the edges of their types: doubling the extents to kilobytes or multiplying
    // the byte count by 100 would overflow 64 bits, and subtracting -2147483648 from the block
    // count would overflow an int.
    run.growisofs({"  9223372036854775807 extents written (4 MB)",
                   "  4611686018427387904/4611686018427387905 (50.0%) @4.0x", "  -5/100 (x) @1x",
                   "Executing 'mkisofs -C 16,-2147483648 x'"});
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(run.hints.empty()) << run.hints.front();
    EXPECT_EQ(run.writer.medium.blocksRemaining.load(), 0);
    // The negative start after -C is not subtracted, so the count is still the one ToolRun set.
    EXPECT_EQ(run.writer.medium.blocksCurrent.load(), total);
    ToolRun format;
    format.output->formatLine("* formatting 1e30%");
    format.output->formatLine("* formatting nan%");
    // Read after both lines, so this is the figure that the nan line leaves behind.
    EXPECT_EQ(format.writer.percentDone.load(), 0);
    // Both lines still send a hint. This one has to stop the test on failure, since the next check
    // indexes the vector.
    ASSERT_EQ(format.hints.size(), 2u);
    // 1e30 is cut down to the top of the range, 100.
    EXPECT_EQ(format.hints[0], "percentDone 100.000000");
}
