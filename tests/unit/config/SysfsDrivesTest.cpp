// The drives' nodes as sysfs lists them, joined by their SCSI address.
#include "config/SysfsDrives.h"
#include "FakeSysfs.h"

#include <gtest/gtest.h>

namespace {

// A SATA drive probed after a USB one (so sr0 is the USB drive), a disk, a drive on a
// second channel of the SATA host, and a WORM drive with no block node.
void mixedMachine(const FakeSysfs& sys) {
    sys.add("0:0:0:0", 5, "sr1", "sg1", "11:1", "21:1");
    sys.add("0:1:0:0", 5, "sr2", "sg4", "11:2", "21:4");
    sys.add("6:0:0:0", 5, "sr0", "sg2", "11:0", "21:2");
    sys.add("2:0:0:0", 0, "", "sg0", "", "21:0");
    sys.add("3:0:2:0", 4, "", "sg3", "", "21:3");
}

} // namespace

TEST(SysfsDrives, NodesAreFoundByTheBusAddress) {
    FakeSysfs sys;
    mixedMachine(sys);
    SysfsDrives drives(Config::sysfsDir.cString());
    // The disk's generic node is no drive.
    EXPECT_EQ(drives.drives().size(), 4u);
    struct Case {
        int bus, target, lun;
        const char* block;
        const char* generic;
    } cases[] = {
        {0, 0, 0, "/dev/sr1", "/dev/sg1"}, // channel 0 wins over channel 1
        {6, 0, 0, "/dev/sr0", "/dev/sg2"},
        {3, 2, 0, "", "/dev/sg3"},
    };
    for (const Case& c : cases) {
        const SysfsDrive* d = drives.atBusAddress(c.bus, c.target, c.lun);
        ASSERT_NE(d, nullptr) << c.bus << "," << c.target << "," << c.lun;
        EXPECT_EQ(d->blockDevice, c.block);
        EXPECT_EQ(d->genericDevice, c.generic);
    }
    for (auto [bus, target, lun] : {std::tuple{2, 0, 0}, {0, 0, 1}, {1, 0, 0}})
        EXPECT_EQ(drives.atBusAddress(bus, target, lun), nullptr) << bus << "," << target;

    // Either node finds the drive, by name or, for another name, by its number.
    EXPECT_EQ(drives.byNode("/dev/sg2")->blockDevice, "/dev/sr0");
    EXPECT_EQ(drives.byNode("/dev/sr1")->genericDevice, "/dev/sg1");
    EXPECT_EQ(drives.byNode("/dev/sg0"), nullptr);
    EXPECT_EQ(drives.byNode("/tmp"), nullptr);
    EXPECT_EQ(drives.byNode(""), nullptr);
}

TEST(SysfsDrives, AMissingOrEmptyTreeHasNoDrives) {
    FakeSysfs sys;
    EXPECT_TRUE(SysfsDrives(Config::sysfsDir.cString()).drives().empty());
    EXPECT_TRUE(SysfsDrives("/nonexistent").drives().empty());
}

TEST(SysfsDrives, ANodeOfAnotherNameIsFoundByItsNumber) {
    FakeSysfs sys;
    // /dev/null (character 1:3) stands for a drive's generic node under another name.
    sys.add("1:0:0:0", 5, "sr1", "sg7", "1:3", "1:3");
    SysfsDrives drives(Config::sysfsDir.cString());
    const SysfsDrive* d = drives.byNode("/dev/null");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->genericDevice, "/dev/sg7");
    // A block node with that number would be another device.
    sys.add("2:0:0:0", 5, "sr2", "", "21:7", "");
    EXPECT_EQ(SysfsDrives(Config::sysfsDir.cString()).byNode("/dev/null")->blockDevice, "/dev/sr1");
}
