// The bus scan parser and the sort on bus scans as cdrecord prints them. The drives'
// capabilities come from the emulator, which answers "-prcap" by the bus address.
#include "FakeSysfs.h"
#include "ReloadFixture.h"
#include "foundation/Integer.h"
#include "foundation/Process.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

class Scanbus : public ReloadTest {
protected:
    void SetUp() override {
        ReloadTest::SetUp();
        useDrives(emulated.dir());
    }

    // Feeds a recorded scan to the parser, the way a running cdrecord would.
    void scan(const std::string& recorded, const char* prefix) {
        writeFile(sandbox.path("scan.txt"), recorded);
        theConfig.writerCount = 0;
        theConfig.cdReaderFound = false;
        theConfig.maxSpeed = 1;
        Process cat("/bin/cat");
        cat.addArg("%s", sandbox.path("scan.txt").c_str());
        cat.setOutputLog(nullptr);
        cat.start(nullptr, false);
        theConfig.parseScanbus(cat, prefix);
        cat.getResult();
    }

    std::vector<std::string> devs() const {
        std::vector<std::string> list;
        for (int i = 0; i < theConfig.writerCount; i++)
            list.emplace_back(theConfig.writers[i].dev.cString());
        return list;
    }

    Drives emulated{sandbox.path("bus")};
};

const char* const twoOfAKind =
    "Cdrecord-ProDVD-ProBD-Clone 3.00 (i686-pc-linux-gnu) Copyright (C) 1995-2010 J. S.\n"
    "Linux sg driver version: 3.5.34\n"
    "Using libscg version 'schily-0.9'.\n"
    "scsibus0:\n"
    "\t0,0,0\t  0) 'PLEXTOR ' 'DVDR   PX-716A  ' '1.11' Removable CD-ROM\n"
    "\t0,1,0\t  1) 'PLEXTOR ' 'DVDR   PX-716A  ' '1.11' Removable CD-ROM\n"
    "\t0,2,0\t  2) *\n"
    "\t0,3,0\t  3) 'HP      ' 'C1533A          ' '9503' Removable Tape\n"
    "scsibus1:\n"
    "\t1,0,0\t100) 'IBM     ' 'DDRS-34560D     ' 'DC1B' Disk\n";

const char* const ataTransport =
    "scsidev: 'ATA:'\n"
    "devname: 'ATA'\n"
    "scsibus: -1 target: -1 lun: -1\n"
    "Warning: Using ATA Packet interface.\n"
    "scsibus1:\n"
    "\t1,0,0\t100) 'TSSTcorp' 'CDDVDW SH-S203N ' 'SB01' Removable CD-ROM\n"
    "\t1,1,0\t101) *\n";

// A writer, a reader and a WORM drive; the old WORM writers say so instead of CD-ROM.
const char* const mixed = "scsibus0:\n"
                          "\t0,0,0\t  0) 'SONY    ' 'CD-RW  CRX225E  ' '1.0c' Removable CD-ROM\n"
                          "\t0,1,0\t  1) 'TOSHIBA ' 'DVD-ROM SD-M1712' '1004' Removable CD-ROM\n"
                          "\t0,2,0\t  2) 'YAMAHA  ' 'CRW4260         ' '1.0q' Removable WORM\n"
                          "CD-ROM drives: see above\n"
                          "\tx,y,z\t  9) 'NO      ' 'NUMBERS         ' '0000' Removable CD-ROM\n"
                          "\t0,5,0\t  5) no quotes at all Removable CD-ROM\n";

} // namespace

TEST_F(Scanbus, TwoDrivesOfOneModelAreNumberedAndOthersSkipped) {
    emulated.addDrive("a", "--dvd");
    emulated.addDrive("b", "--dvd");
    load();
    scan(twoOfAKind, "");
    ASSERT_EQ(theConfig.writerCount, 2);
    EXPECT_STREQ(theConfig.writers[0].identity.cString(), "device.PLEXTORDVDRPX-716A-1");
    EXPECT_STREQ(theConfig.writers[1].identity.cString(), "device.PLEXTORDVDRPX-716A-2");
    EXPECT_STREQ(theConfig.writers[0].name.cString(), "PLEXTOR  DVDR   PX-716A  ");
    EXPECT_EQ(devs(), (std::vector<std::string>{"0,0,0", "0,1,0"}));
    // The ordinal, not the address, picks the node.
    EXPECT_STREQ(theConfig.writers[1].rawDevice.cString(),
                 Config::rawDevicePath(0, 1, 0, 1, "").cString());
    // The capabilities were asked. No "DVD+" in the name: the profile list tells the
    // DVD+ media, and the speeds are the reported ones (16x DVD; CD at most 52x).
    EXPECT_STREQ(theConfig.writers[0].media.cString(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
    EXPECT_EQ(theConfig.getActiveInt("device.PLEXTORDVDRPX-716A-2.CD-R"), 52);
    EXPECT_EQ(theConfig.getActiveInt("device.PLEXTORDVDRPX-716A-2.DVD+R"), 16);
    EXPECT_EQ(theConfig.getActiveInt("device.PLEXTORDVDRPX-716A-2.DVD-RW"), 16);
    EXPECT_EQ(theConfig.getActiveInt("device.PLEXTORDVDRPX-716A-2.DVD"), 0);
    EXPECT_EQ(theConfig.maxSpeed, 52);
    EXPECT_TRUE(theConfig.cdReaderFound);
}

TEST_F(Scanbus, TheAtaTransportEndsThePlainScanButNotTheAtapiOne) {
    load();
    scan(ataTransport, "");
    EXPECT_EQ(theConfig.writerCount, 0);
    scan(ataTransport, "ATAPI");
    ASSERT_EQ(devs(), (std::vector<std::string>{"ATAPI:1,0,0"}));
    EXPECT_STREQ(theConfig.writers[0].identity.cString(), "device.TSSTcorpCDDVDWSH-S203N-1");
    // Found already through the SCSI emulation: the ATAPI twin is left out.
    theConfig.writers[0].dev.assign("1,0,0");
    EXPECT_EQ(
        theConfig.addDevice("ATAPI:1,0,0", "/dev/hdc", "'TSSTcorp' 'CDDVDW SH-S203N ' 'SB01'"), -1);
    EXPECT_EQ(theConfig.writerCount, 1);
}

TEST_F(Scanbus, ReadersComeFirstThenWritersByFallingSpeed) {
    emulated.addDrive("sony", "--cd", 8);
    emulated.addDrive("toshiba", "--reader");
    emulated.addDrive("yamaha", "--cd");
    // A speed the administrator set before: the item exists and is kept.
    sandbox.set("device.YAMAHACRW4260-1.CD-R", "16");
    load();
    scan(mixed, "");
    theConfig.sortWriters();
    EXPECT_EQ(devs(), (std::vector<std::string>{"0,1,0", "0,2,0", "0,0,0"}));
    EXPECT_FALSE(theConfig.writers[0].isWriter());
    EXPECT_STREQ(theConfig.writers[0].media.cString(), "-");
    EXPECT_EQ(theConfig.writers[1].speedCDR, 16);
    EXPECT_EQ(theConfig.writers[2].speedCDR, 8);
    EXPECT_EQ(theConfig.maxSpeed, 16);
}

TEST_F(Scanbus, TwentyDrivesGetAllTheirItemsAndEqualDrivesKeepTheirOrder) {
    std::string many = "scsibus0:\n";
    for (int i = 0; i < 22; i++)
        many += "\t" + std::to_string(i / 8) + "," + std::to_string(i % 8) + ",0\t  " +
                std::to_string(i) + ") 'QVBSIM  ' 'DRIVE           ' '1.00' Removable CD-ROM\n";
    load();
    scan(many, "");
    // The writer list ends at twenty; every one of them is described in full.
    ASSERT_EQ(theConfig.writerCount, maxWriters);
    EXPECT_NE(log().find("more than 20 drives, 2,4,0 left out"), std::string::npos);
    EXPECT_EQ(log().find("no room"), std::string::npos);
    theConfig.sortWriters();
    // No emulated drive answers at these addresses: equal readers in the order found.
    for (int i = 0; i < theConfig.writerCount; i++) {
        std::string identity = "device.QVBSIMDRIVE-" + std::to_string(i + 1);
        EXPECT_EQ(theConfig.writers[i].identity.cString(), identity);
        for (const char* medium :
             {"CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"})
            EXPECT_NE(theConfig.findItem((identity + "." + medium).c_str()), nullptr)
                << identity << "." << medium;
    }
    EXPECT_EQ(theConfig.maxSpeed, 1);
    // A full writer list takes no further drive.
    EXPECT_EQ(theConfig.addDevice("9,9,9", "/dev/sr9", "'OTHER' 'MODEL' '1'"), -1);
    EXPECT_EQ(theConfig.findItem("device.OTHERMODEL-1.CD"), nullptr);
}

TEST_F(Scanbus, ADriveWithoutRoomForItsItemsIsLeftOutWhole) {
    load();
    // Items of drives long gone fill the table up to a few entries short of its end.
    for (int n = 0; theConfig.getItemCount() < Config::maxItems - 5; n++) {
        auto stale = std::make_unique<ConfigItem>(
            ("device.GONE-" + std::to_string(n) + ".CD").c_str(), new Integer(16));
        theConfig.addItem(stale.get());
        stale.release();
    }
    theConfig.writerCount = 0;
    EXPECT_EQ(theConfig.addDevice("0,0,0", "/dev/sr0", "'NEW' 'MODEL' '1'"), -1);
    EXPECT_EQ(theConfig.writerCount, 0);
    EXPECT_NE(log().find("no room for the items of device.NEWMODEL-1, 0,0,0 left out"),
              std::string::npos);
    EXPECT_EQ(theConfig.findItem("device.NEWMODEL-1.CD"), nullptr);
}

TEST_F(Scanbus, NodesComeFromSysfsByTheBusAddressNotTheScanOrder) {
    FakeSysfs sys;
    // The SATA drive on host 0 was probed after the USB drive on host 6.
    sys.add("0:0:0:0", 5, "sr1", "sg1");
    sys.add("6:0:0:0", 5, "sr0", "sg3");
    sys.add("2:0:0:0", 0, "", "sg0");
    sandbox.set("simulation", "off");
    load();
    scan("scsibus0:\n"
         "\t0,0,0\t  0) 'SATA    ' 'DVDRAM GH24NSD1 ' 'LG00' Removable CD-ROM\n"
         "scsibus6:\n"
         "\t6,0,0\t600) 'USB     ' 'DVDRW  SE-218CB ' 'RE01' Removable CD-ROM\n"
         "\t6,1,0\t601) 'GONE    ' 'DVDRW           ' '1.00' Removable CD-ROM\n",
         "");
    ASSERT_EQ(devs(), (std::vector<std::string>{"0,0,0", "6,0,0", "6,1,0"}));
    EXPECT_STREQ(theConfig.writers[0].rawDevice.cString(), "/dev/sr1");
    EXPECT_STREQ(theConfig.writers[0].genericDevice.cString(), "/dev/sg1");
    EXPECT_STREQ(theConfig.writers[1].rawDevice.cString(), "/dev/sr0");
    EXPECT_STREQ(theConfig.writers[1].genericDevice.cString(), "/dev/sg3");
    // Not in sysfs: no node is guessed for it (discovery then names the writer).
    EXPECT_STREQ(theConfig.writers[2].rawDevice.cString(), "");
    EXPECT_NE(log().find("no CD/DVD drive at 6,1,0"), std::string::npos);
    // A listed drive finds its generic node through its block node's old name as well.
    theConfig.writerCount = 0;
    ASSERT_EQ(theConfig.addDevice("/dev/scd1", "/dev/scd1", "'SATA' 'DVDRAM' '1'"), 0);
    EXPECT_STREQ(theConfig.writers[0].genericDevice.cString(), "/dev/sg1");
}

TEST_F(Scanbus, AtapiDrivesAreNumberedAmongTheIdeCdroms) {
    // The emulated bus: the SCSI nodes by position.
    load();
    TempDir ide("qvbide");
    ide.write("hda/media", "disk\n");
    ide.write("hdb/media", "cdrom\n");
    ide.write("hdd/media", "cdrom\n");
    String saved = Config::procIdeDir;
    Config::procIdeDir.assign(ide.path().c_str());
    EXPECT_STREQ(Config::rawDevicePath(0, 0, 0, 0, "ATAPI").cString(), "/dev/hdb");
    EXPECT_STREQ(Config::rawDevicePath(0, 0, 0, 1, "ATAPI").cString(), "/dev/hdd");
    // Past the last one, and for the SCSI transport, the SCSI nodes by ordinal.
    std::string scsi = Config::rawDevicePath(1, 2, 0, 2, "").cString();
    EXPECT_EQ(Config::rawDevicePath(0, 0, 0, 2, "ATAPI").cString(), scsi);
    EXPECT_TRUE(scsi == "/dev/scd2" || scsi == "/dev/sr2") << scsi;
    Config::procIdeDir = saved;
}
