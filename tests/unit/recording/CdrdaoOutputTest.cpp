// What the cdrdao line reader makes of a copy's output.
#include "recording/Cdrdao.h"
#include "writers/MediumInfo.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// One row: the lines fed to a new reader, and what its getters and the medium must say once the
// last of them is read.
struct CdrdaoCase {
    std::vector<std::string> lines;
    int lineKind; // after the last line
    int writtenMB;
    int totalMB;
    int bufferPercent;
    int dataFirstTrack;
    std::string lastError;
    const char* what;
};

} // namespace

TEST(CdrdaoOutput, ProgressTrackListingAndErrors) {
    // Both rows describe track 1 and differ only in type and mode, so the first data track depends
    // on the type column and not on the row's layout.
    const std::string dataRow = " 1      DATA    4      00:00:00(     0)     00:28:00(  2100)";
    const std::string audioRow = " 1      AUDIO   0      00:00:00(     0)     00:28:00(  2100)";
    // A buffer percentage belongs to its own progress line. After "(Buffer 40%)" a progress line
    // without one gives 100 again, while a line that is no progress line leaves 87 standing. A
    // data track counts only as track 1: after an audio track 1, a data track 2 leaves
    // dataFirstTrack at 0.
    const CdrdaoCase cases[] = {
        {{"Wrote 12 of 600 MB (Buffer 87%)."}, 1, 12, 600, 87, 0, "", "progress with buffer"},
        {{"Wrote 12 of 600 MB"}, 1, 12, 600, 100, 0, "", "progress without buffer"},
        {{"Wrote 12 of 600 MB (Buffer 40%).", "Wrote 13 of 600 MB"},
         1,
         13,
         600,
         100,
         0,
         "",
         "a later line without buffer is full again"},
        {{"Wrote 12 of 600 MB (Buffer 87%).", "Flushing cache..."},
         0,
         12,
         600,
         87,
         0,
         "",
         "other lines keep the last progress"},
        {{"Wrote 12 of"}, 0, 0, 0, 100, 0, "", "cut progress line"},
        {{dataRow}, 0, 0, 0, 100, 1, "", "data track 1"},
        {{audioRow, " 2      DATA    4      00:28:00(  2100)     00:10:00(   750)"},
         0,
         0,
         0,
         100,
         0,
         "",
         "data track 2 after audio track 1"},
        {{"ERROR: Inserted disk is not empty.", "Wrote 1 of 2 MB"},
         1,
         1,
         2,
         100,
         0,
         "Inserted disk is not empty.",
         "an error line is kept"},
        {{"ERROR: Unit not ready, giving up.", "ERROR: Cannot read source disk."},
         0,
         0,
         0,
         100,
         0,
         "Cannot read source disk.",
         "the last error wins"},
    };
    for (const CdrdaoCase& c : cases) {
        // A new medium and reader for each case, so values that a case doesn't touch are the
        // starting ones: 0 of 0 MB, buffer 100, no data track and an empty error.
        MediumInfo medium;
        Cdrdao cdrdao("cdrdao", &medium);
        for (const std::string& line : c.lines)
            cdrdao.parseLine(line.c_str());
        EXPECT_EQ(cdrdao.getLineKind(), c.lineKind) << c.what;
        EXPECT_EQ(cdrdao.getWrittenMB(), c.writtenMB) << c.what;
        EXPECT_EQ(cdrdao.getTotalMB(), c.totalMB) << c.what;
        EXPECT_EQ(cdrdao.getBufferPercent(), c.bufferPercent) << c.what;
        EXPECT_EQ(medium.dataFirstTrack.load(), c.dataFirstTrack) << c.what;
        EXPECT_STREQ(cdrdao.getLastError().cString(), c.lastError.c_str()) << c.what;
    }
}

TEST(CdrdaoOutput, TrackListingWithoutMediumAttached) {
    Cdrdao cdrdao("cdrdao", nullptr);
    // The row that sets dataFirstTrack elsewhere must be read without a medium to store it in.
    cdrdao.parseLine(" 1      DATA    4      00:00:00(     0)     00:28:00(  2100)");
    EXPECT_EQ(cdrdao.getLineKind(), 0);
}
