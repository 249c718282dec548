// The media beyond CDs and single-layer DVDs as discovery finds them in what the
// drives report: DVD-RAM in the capability page, double-layer DVDs and BDs in the
// profile list of "-prcap" (the emulator prints both as cdrecord does).
#include "ReloadFixture.h"
#include "foundation/Process.h"

#include <string>

namespace {

class NewerMedia : public ReloadTest {
protected:
    void SetUp() override {
        ReloadTest::SetUp();
        useDrives(emulated.dir());
        emulated.addDrive("bd", "--bd");
        emulated.addDrive("dvd", "--dvd");
    }

    void scan() {
        writeFile(sandbox.path("scan.txt"),
                  "scsibus0:\n"
                  "\t0,0,0\t  0) 'QVBSIM  ' 'BD-RE DVD+-RW BH' '1.00' Removable CD-ROM\n"
                  "\t0,1,0\t  1) 'QVBSIM  ' 'DVD+-RW DW-1640 ' '1.00' Removable CD-ROM\n");
        theConfig.writerCount = 0;
        Process cat("/bin/cat");
        cat.addArg("%s", sandbox.path("scan.txt").c_str());
        cat.setOutputLog(nullptr);
        cat.start(nullptr, false);
        theConfig.parseScanbus(cat, "");
        cat.getResult();
    }

    Drives emulated{sandbox.path("bus")};
};

const char* const bdItem = "device.QVBSIMBD-REDVD+-RWBH-1.";
const char* const dvdItem = "device.QVBSIMDVD+-RWDW-1640-1.";

} // namespace

TEST_F(NewerMedia, TheDrivesReportsGiveTheirItemsAndMedia) {
    load();
    scan();
    ASSERT_EQ(theConfig.writerCount, 2);
    const WriterEntry& bd = theConfig.writers[0];
    const WriterEntry& dvd = theConfig.writers[1];
    EXPECT_STREQ(bd.media.cString(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD+R-DL, "
                                     "DVD-R-DL, DVD-RAM, BD-R, BD-RE");
    for (const char* medium : {"DVD+R-DL", "DVD-R-DL", "DVD-RAM", "BD-R", "BD-RE"}) {
        EXPECT_EQ(theConfig.getActiveInt((std::string(bdItem) + medium).c_str()), 2) << medium;
        EXPECT_EQ(bd.speedFor(medium), 2) << medium;
        // The DVD writer reports none of them, and gets no item for them.
        EXPECT_EQ(theConfig.findItem((std::string(dvdItem) + medium).c_str()), nullptr) << medium;
        EXPECT_EQ(dvd.speedFor(medium), 0) << medium;
    }
    EXPECT_STREQ(dvd.media.cString(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
}

TEST_F(NewerMedia, SpeedsSetByHandCountAndDvdSupportOffCreatesNone) {
    // A BD writer whose BD-R speed the administrator set to 0 writes BD-RE only.
    sandbox.set(std::string(bdItem) + "BD-R", "0");
    sandbox.set(std::string(bdItem) + "BD-RE", "6");
    load();
    scan();
    ASSERT_EQ(theConfig.writerCount, 2);
    EXPECT_EQ(theConfig.writers[0].speedBDR, 0);
    EXPECT_EQ(theConfig.writers[0].speedBDRE, 6);
    EXPECT_EQ(std::string(theConfig.writers[0].media.cString()).find("BD-R,"), std::string::npos);

    sandbox.set(std::string(bdItem) + "BD-R", "");
    sandbox.set(std::string(bdItem) + "BD-RE", "");
    sandbox.set("DVDSupport", "off");
    load();
    scan();
    EXPECT_EQ(theConfig.findItem((std::string(bdItem) + "DVD-RAM").c_str()), nullptr);
    EXPECT_EQ(theConfig.writers[0].speedBDRE, 0);
}
