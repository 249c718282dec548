// What discovery takes from a drive's "-prcap" answer: the media it writes and the
// speeds it reports. The transcripts are written after the tools' output, not captured
// (no drive here).
#include "config/DriveCapabilities.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

const char* const cdWriter = "Drive capabilities, per MMC-3 page 2A:\n"
                             "  Does read CD-R media\n"
                             "  Does write CD-R media\n"
                             "  Does read CD-RW media\n"
                             "  Does write CD-RW media\n"
                             "  Does not read DVD-ROM media\n"
                             "  Does not write DVD-R media\n"
                             "  Maximum read  speed:  8467 kB/s (CD  48x, DVD  6x)\n"
                             "  Maximum write speed:  8467 kB/s (CD  48x, DVD  6x)\n"
                             "  Number of supported write speeds: 3\n"
                             "  Write speed # 0:  8467 kB/s CLV/PCAV (CD  48x, DVD  6x)\n"
                             "  Write speed # 1:  5645 kB/s CLV/PCAV (CD  32x, DVD  4x)\n"
                             "  Write speed # 2:  1764 kB/s CLV/PCAV (CD  10x, DVD  1x)\n";

// A DVD writer reports its DVD rate; shown in CD units it is no CD speed.
const char* const dvdWriter = "Supported profiles according to MMC-4 feature 0x0000:\n"
                              "  Profile: 0x002B (DVD+R/DL)\n"
                              "  Profile: 0x001B (DVD+R)\n"
                              "  Profile: 0x001A (DVD+RW)\n"
                              "  Profile: 0x0011 (DVD-R sequential recording)\n"
                              "  Profile: 0x0009 (CD-R)\n"
                              "  Does write CD-R media\n"
                              "  Does write CD-RW media\n"
                              "  Does write DVD-R media\n"
                              "  Maximum write speed: 22160 kB/s (CD 125x, DVD 16x)\n"
                              "  Write speed # 0: 22160 kB/s CLV/PCAV (CD 125x, DVD 16x)\n"
                              "  Write speed # 1: 11080 kB/s CLV/PCAV (CD  62x, DVD  8x)\n";

// Only the DVD+R/DL profile: no plain DVD+R; and DVD+RW said in words.
const char* const dualLayerOnly = "  Profile: 0x002B (DVD+R/DL)\n"
                                  "  Does write DVD+RW media\n"
                                  "  Maximum write speed:  5540 kB/s (CD  31x, DVD  4x)\n";

// A CD writer that reads DVD+ media lists them among its profiles.
const char* const comboDrive = "  Profile: 0x001B (DVD+R) \n"
                               "  Profile: 0x001A (DVD+RW) \n"
                               "  Profile: 0x0009 (CD-R) \n"
                               "  Does write CD-R media\n"
                               "  Does not write DVD-R media\n"
                               "  Maximum write speed:  8467 kB/s (CD  48x, DVD  6x)\n";

const char* const reader = "  Does read CD-R media\n"
                           "  Does not write CD-R media\n"
                           "  Profile: 0x0010 (DVD-ROM)\n"
                           "  Maximum read  speed:  7056 kB/s (CD  40x, DVD  5x)\n";

// An old drive that lists its media but no speeds.
const char* const noSpeeds = "  Does write CD-R media\n"
                             "  Does not write CD-RW media\n"
                             "  Maximum write speed: unknown\n";

// A captured transcript of tests/fixtures/tools, without its "## " header.
std::string captured(const std::string& name) {
    std::ifstream in(std::string(QVB_SOURCE_DIR) + "/tests/fixtures/tools/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::string text;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("## ", 0) != 0)
            text += line + "\n";
    return text;
}

// cdrskin on a drive that tells libburn its speed (written after the captured lines).
const char* const cdrskinWithSpeed = "cdrskin: NOTE : ignoring unimplemented option : '-prcap'\n"
                                     "Driver flags   : BURNFREE\n"
                                     "Supported modes: TAO SAO\n"
                                     "cdrskin: burn_drive_get_write_speed = 7056  (40.0x)\n";
// and cdrskin on a drive that writes nothing.
const char* const cdrskinReader = "cdrskin: NOTE : ignoring unimplemented option : '-prcap'\n"
                                  "Driver flags   : \n"
                                  "Supported modes: \n"
                                  "cdrskin: burn_drive_get_write_speed = 0  (0.0x)\n";

DriveCapabilities read(const char* transcript) {
    DriveCapabilities caps;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);)
        caps.readLine(line.c_str());
    return caps;
}

} // namespace

TEST(DriveCapabilities, MediaAndSpeedsAreWhatTheDriveReports) {
    struct Case {
        const char* name;
        const char* transcript;
        bool cdR, cdRW, dvdR, dvdPlusR, dvdPlusRW;
        int cdSpeed, dvdSpeed;
    } cases[] = {
        {"CD writer", cdWriter, true, true, false, false, false, 48, 6},
        {"DVD writer", dvdWriter, true, true, true, true, true, 52, 16},
        {"dual layer only", dualLayerOnly, false, false, false, false, true, 31, 4},
        {"CD writer reading DVD+", comboDrive, true, false, false, false, false, 48, 6},
        {"reader", reader, false, false, false, false, false, 0, 0},
        {"no speeds", noSpeeds, true, false, false, false, false, 0, 0},
    };
    for (const Case& c : cases) {
        DriveCapabilities caps = read(c.transcript);
        EXPECT_EQ(caps.writesCdR, c.cdR) << c.name;
        EXPECT_EQ(caps.writesCdRW, c.cdRW) << c.name;
        EXPECT_EQ(caps.writesDvdR, c.dvdR) << c.name;
        EXPECT_EQ(caps.writesDvdPlusR(), c.dvdPlusR) << c.name;
        EXPECT_EQ(caps.writesDvdPlusRW(), c.dvdPlusRW) << c.name;
        EXPECT_EQ(caps.cdSpeed, c.cdSpeed) << c.name;
        EXPECT_EQ(caps.dvdSpeed, c.dvdSpeed) << c.name;
    }
}

// cdrskin has no "-prcap": it says so, and discovery reads its "-atip" instead, whose
// write modes make the drive a CD writer and whose speed line gives its speed.
TEST(DriveCapabilities, CdrskinTellsItsWritersByTheirWriteModes) {
    std::string fileDrive = captured("cdrskin-1.5.4-prcap.txt");
    DriveCapabilities prcapOnly = read(fileDrive.c_str());
    EXPECT_TRUE(prcapOnly.noPrcap);
    EXPECT_FALSE(prcapOnly.writesCdR);
    EXPECT_FALSE(read(cdWriter).noPrcap);

    struct Case {
        const char* name;
        std::string transcript;
        bool writes;
        int cdSpeed;
    } cases[] = {
        {"captured file drive", fileDrive + captured("cdrskin-1.5.4-atip-blank.txt"), true, 0},
        {"captured, appendable disc", captured("cdrskin-1.5.4-atip-appendable.txt"), true, 0},
        {"a drive with a speed", cdrskinWithSpeed, true, 40},
        {"a drive that writes nothing", cdrskinReader, false, 0},
    };
    for (const Case& c : cases) {
        DriveCapabilities caps = read(c.transcript.c_str());
        EXPECT_EQ(caps.writesCdR, c.writes) << c.name;
        EXPECT_EQ(caps.writesCdRW, c.writes) << c.name;
        EXPECT_FALSE(caps.writesDvdR) << c.name;
        EXPECT_EQ(caps.cdSpeed, c.cdSpeed) << c.name;
    }
}
