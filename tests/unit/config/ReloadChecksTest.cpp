// Whole reloads on a sandbox, with the emulator's tools and the Debian ones: the
// outcome is the writer list, the items and the configuration error with its help.
#include "FakeSysfs.h"
#include "ReloadFixture.h"
#include "config/SysfsDrives.h"

#include <filesystem>
#include <sched.h>
#include <string>
#include <sys/mount.h>

namespace {

const char* const simulationHint = "Install a CD- or DVD-writer or try the <a "
                                   "href=\"/config/general.html\">simulation mode</h3></a>!";

std::string entry(int i) {
    return theConfig.writers[i].identity.cString();
}

} // namespace

TEST_F(ReloadTest, TheSandboxPassesEveryCheck) {
    load();
    ASSERT_EQ(reload(), "") << errorHelp();
    ASSERT_EQ(theConfig.writerCount, 2);
    EXPECT_EQ(entry(0), "device.QVBSIMCD-RWCW-5280-1");
    EXPECT_EQ(entry(1), "device.QVBSIMDVD+-RWDW-1640-1");
    // The inquiry replaces the scan's padded text.
    EXPECT_STREQ(theConfig.writers[1].name.cString(), "QVBSIM DVD+-RW DW-1640 1.00");
    EXPECT_STREQ(theConfig.writers[1].media.cString(), "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW");
    EXPECT_STREQ(theConfig.writers[1].imageFile.cString(),
                 (sandbox.path("spool") + "/cdimage1.iso").c_str());
    // The speeds the drives report: a 52x CD writer, a 16x DVD writer.
    EXPECT_EQ(theConfig.writers[0].speedCDR, 52);
    EXPECT_EQ(theConfig.writers[1].speedDVDPlusR, 16);
    EXPECT_EQ(theConfig.maxSpeed, 52);
    EXPECT_TRUE(theConfig.cdReaderFound);
    EXPECT_STREQ(theConfig.cdrecordText.cString(), "Cdrecord-Clone 2.01");
    EXPECT_STREQ(theConfig.mkisofsText.cString(), "genisoimage 1.1.11");
    EXPECT_STREQ(theConfig.growisofsText.cString(), "7.1");
    EXPECT_FALSE(theConfig.mkisofsWithUTF8);
    // The emulated cdrecord lists "gracetime=#" and "-tao" in its help.
    EXPECT_EQ(theConfig.getActiveInt("gracetime"), 2);
    EXPECT_TRUE(theConfig.getActiveBoolean("cdrecordWantsTAO"));
    EXPECT_NE(theConfig.mimeTypes.indexOf("text/html"), -1);
    EXPECT_NE(log().find("writers = 2"), std::string::npos);
    EXPECT_NE(log().find("writer = [0,1,0], writerRawDevice = ["), std::string::npos);
}

TEST_F(ReloadTest, OnlyTheFirstFailureIsReportedAndAMendedOneClears) {
    std::string spool = sandbox.path("spool");
    sandbox.set("setSchedulerPath", "/nonexistent/setScheduler");
    load();
    std::filesystem::remove_all(spool);
    EXPECT_EQ(reload(), "spoolDir " + spool + " does not exist");
    EXPECT_EQ(theConfig.getErrorLevel(), Config::errorLevelError);
    EXPECT_NE(log().find("reload(): spoolDir " + spool + " does not exist"), std::string::npos);
    std::filesystem::create_directories(spool);
    EXPECT_EQ(reload(), "The tool setScheduler (/nonexistent/setScheduler) does not exist");
    EXPECT_EQ(errorHelp(), "/config/tools.html#setScheduler");
    sandbox.set("setSchedulerPath", std::string(QVB_BIN_DIR) + "/setScheduler");
    load();
    EXPECT_EQ(reload(), "");
    EXPECT_EQ(theConfig.getErrorLevel(), 0);
    // The editor's notice lasts until the reload it asks for.
    theConfig.setError(Config::errorLevelPending, String("Reload config pending"),
                       "Close all connections to QVBserver!");
    EXPECT_EQ(reload(), "");
}

TEST_F(ReloadTest, TheServerMustRunAsTheConfiguredUser) {
    bool root = geteuid() == 0;
    writeFile(sandbox.configFile() + "-root",
              root ? "user=nobody\ngroup=nogroup\n" : "user=root\ngroup=root\n");
    load();
    EXPECT_EQ(reload(), root ? "Cannot set user \"nobody\" and group \"nogroup\""
                             : "Cannot set user \"root\" and group \"root\"");
    EXPECT_EQ(errorHelp(), "Restart QVBserver as root by [/etc/init.d/QVBserver restart]");
}

TEST_F(ReloadTest, AMissingMimeTypesFileKeepsTheTextReadBefore) {
    load();
    ASSERT_EQ(reload(), "");
    std::string before = theConfig.mimeTypes.cString();
    ASSERT_FALSE(before.empty());
    std::filesystem::remove(sandbox.path("etc/mime.types"));
    EXPECT_EQ(reload(), "");
    EXPECT_EQ(theConfig.mimeTypes.cString(), before);
}

TEST_F(ReloadTest, ToolVersionsDecide) {
    struct Case {
        const char* name;
        const char* key;
        std::string program; // a script body, or a path when it starts with "/"
        const char* message;
        const char* help;
    } cases[] = {
        {"growisofs 5.9", "growisofsSimulationPath",
         "echo '* growisofs by <appro@fy.chalmers.se>, version 5.9,'\n", "growisofs 5.9 is to old",
         "/config/error/dvd+rw-tools.html"},
        {"growisofs 5.10", "growisofsSimulationPath",
         "echo '* growisofs by <appro@fy.chalmers.se>, version 5.10,'\n", "", ""},
        {"growisofs 6.0", "growisofsSimulationPath", "echo 'growisofs 6.0, the next one'\n", "",
         ""},
        {"growisofs, the real one", "growisofsSimulationPath", "/usr/bin/growisofs", "", ""},
        {"growisofs says something else", "growisofsSimulationPath",
         "echo 'growisofs: try --help'\n", "Unexpected output of \"growisofs -version\"",
         "/config/error/dvd+rw-tools.html"},
        {"growisofs says nothing", "growisofsSimulationPath", "exit 0\n",
         "Cannot run growisofs (/usr/bin/growisofs)", "/config/error/dvd+rw-tools.html"},
        {"cdrecord with one word", "cdrecordSimulationPath", "echo cdrecord\n",
         "Cannot get version of cdrecord", ""},
        {"cdrecord says nothing", "cdrecordSimulationPath", "exit 0\n", "Cannot run cdrecord", ""},
        {"cdrecord fails", "cdrecordSimulationPath", "echo 'Cdrecord 2.0'\nexit 3\n",
         "Error running \"cdrecord -version\"", ""},
        {"the real wodim", "cdrecordSimulationPath", "/usr/bin/wodim", "no original cdrecord",
         "/config/error/noOriginalCdrecord.html"},
        {"mkisofs says nothing", "mkisofsInternalPath", "exit 0\n", "Cannot run mkisofs", ""},
        {"mkisofs fails", "mkisofsInternalPath", "echo 'mkisofs 2.01'\nexit 1\n",
         "Error running mkisofs -version", ""},
        {"mkisofs with one word", "mkisofsInternalPath",
         "echo 'Warning: no .mkisofsrc'\necho mkisofs\n", "Cannot get the version of mkisofs", ""},
    };
    for (const Case& c : cases) {
        std::string path = c.program[0] == '/' ? c.program : script("tool", c.program);
        sandbox.set(c.key, path);
        load();
        EXPECT_EQ(reload(), c.message) << c.name;
        EXPECT_EQ(errorHelp(), c.help) << c.name;
        sandbox.set(c.key, c.key == std::string("mkisofsInternalPath") ? "/usr/bin/genisoimage"
                           : c.key == std::string("cdrecordSimulationPath")
                               ? std::string(QVB_BIN_DIR) + "/cdrecord-dummy"
                               : std::string(QVB_BIN_DIR) + "/growisofs-dummy");
    }
}

TEST_F(ReloadTest, APatchedCdrecordPassesWhenAllowed) {
    sandbox.set("cdrecordSimulationPath", "/usr/bin/wodim");
    sandbox.set("tryPatchedCdrecord", "on");
    load();
    // The version is accepted; wodim then finds no bus to scan on this machine.
    EXPECT_EQ(reload(), "Error running \"cdrecord -scanbus\"");
    EXPECT_EQ(errorHelp(), simulationHint);
    EXPECT_STREQ(theConfig.cdrecordText.cString(),
                 "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd");
}

TEST_F(ReloadTest, AudioDecodersAreAskedForTheirVersions) {
    sandbox.set("MP3decoding", "on");
    sandbox.set("oggDecoding", "on");
    load();
    EXPECT_EQ(reload(), "");
    EXPECT_STREQ(theConfig.ogg123Text.cString(), "from vorbis-tools 1.4.2");
    sandbox.set("ogg123Path", script("ogg123", "echo 'ogg123 from vorbis-tools 1.0rc3'\n"));
    load();
    EXPECT_EQ(reload(), "ogg123 from vorbis-tools 1.0rc3 does not work with Velquarisan. Get 1.0!");
    EXPECT_EQ(errorHelp(), "/config/error/ogg123.html");
    sandbox.set("soxPath", script("sox", "exit 0\n"));
    sandbox.set("oggDecoding", "off");
    load();
    EXPECT_EQ(reload(), "Cannot run sox (" + sandbox.path("sox") + ")");
    EXPECT_EQ(errorHelp(), "/config/error/sox.html");
}

TEST_F(ReloadTest, AutomaticDiscoveryNumbersTwinsAndPutsReadersFirst) {
    Drives twins(sandbox.path("twins"));
    twins.addDrive("one", "--cd");
    twins.addDrive("two", "--cd");
    useDrives(twins.dir());
    load();
    ASSERT_EQ(reload(), "");
    ASSERT_EQ(theConfig.writerCount, 2);
    EXPECT_EQ(entry(0), "device.QVBSIMCD-RWCW-5280-1");
    EXPECT_EQ(entry(1), "device.QVBSIMCD-RWCW-5280-2");

    Drives mixed(sandbox.path("mixed"));
    mixed.addDrive("writer", "--dvd");
    mixed.addDrive("reader", "--reader");
    useDrives(mixed.dir());
    EXPECT_EQ(reload(), "");
    ASSERT_EQ(theConfig.writerCount, 2);
    EXPECT_STREQ(theConfig.writers[0].dev.cString(), "0,1,0");
    EXPECT_FALSE(theConfig.writers[0].isWriter());
    EXPECT_EQ(theConfig.writers[0].speedCD, 16);
    EXPECT_TRUE(theConfig.writers[1].isWriter());
    EXPECT_TRUE(theConfig.cdReaderFound);
}

TEST_F(ReloadTest, NoDriveNamesTheKernelOptionOrTheSimulation) {
    Drives none(sandbox.path("none"));
    useDrives(none.dir());
    load();
    EXPECT_EQ(reload(), "Cannot autodetect a writer.");
    EXPECT_EQ(errorHelp(), simulationHint);
    EXPECT_EQ(theConfig.writerCount, 0);
    // Two IDE CD drives under the native driver, and a disk that does not count.
    sandbox.set("rootGatePath", script("gate", "[ \"$1\" = -listIDEDevices ] || exit 1\n"
                                               "echo '/dev/hda disk ide-disk'\n"
                                               "echo '/dev/hdc cdrom ide-cdrom'\n"
                                               "echo '/dev/hdd\tcdrom ide-cd'\n"));
    load();
    EXPECT_EQ(reload(), "Cannot autodetect a writer.");
    EXPECT_EQ(errorHelp(), "Add \"hdc=ide-scsi hdd=ide-scsi\" to your kernel boot parameters!");
    EXPECT_NE(log().find("cdrom: /dev/hdd"), std::string::npos);
}

TEST_F(ReloadTest, TheManualListToleratesStraySeparators) {
    std::string cd = sandbox.drives().device("cd");
    std::string dvd = sandbox.drives().device("dvd");
    sandbox.set("devices", " ;" + dvd + "(" + dvd + ");; , " + cd + "(" + cd + ") ,");
    load();
    ASSERT_EQ(reload(), "") << errorHelp();
    ASSERT_EQ(theConfig.writerCount, 2);
    // The inquiry text names the items: vendor, model and revision.
    EXPECT_EQ(entry(0), "device.QVBSIMDVD+-RWDW-16401.00-1");
    EXPECT_STREQ(theConfig.writers[0].rawDevice.cString(), dvd.c_str());
    EXPECT_STREQ(theConfig.writers[1].dev.cString(), cd.c_str());
    EXPECT_STREQ(theConfig.writers[1].name.cString(), "QVBSIM CD-RW CW-5280 1.00");

    struct Case {
        std::string devices;
        std::string message;
    } cases[] = {
        {cd, "Cannot find writer " + cd},
        {cd + "()", "Cannot find writer " + cd},
        {"/nonexistent/disc(/nonexistent/disc)",
         "Error running cdrecord dev=/nonexistent/disc -inq"},
    };
    for (const Case& c : cases) {
        sandbox.set("devices", c.devices);
        load();
        EXPECT_EQ(reload(), c.message) << c.devices;
    }
}

TEST_F(ReloadTest, SpeedItemsAreMadeOnceAndKeepTheAdministratorsValues) {
    load();
    ASSERT_EQ(reload(), "");
    std::string cd = entry(0);
    EXPECT_EQ(theConfig.getActiveInt((cd + ".CD-R").c_str()), 52);
    EXPECT_EQ(theConfig.getActiveInt((cd + ".CD-RW").c_str()), 52);
    sandbox.set(cd + ".CD-R", "2");
    load();
    ASSERT_EQ(reload(), "");
    EXPECT_EQ(theConfig.writers[1].speedCDR, 2);
    EXPECT_STREQ(theConfig.writers[1].identity.cString(), cd.c_str());
    // A line that is gone leaves the item with the value it had.
    sandbox.set(cd + ".CD-R", "");
    sandbox.writeConfig();
    ASSERT_EQ(reload(), "");
    EXPECT_EQ(theConfig.writers[1].speedCDR, 2);
    // No write speed left: the drive is a reader and moves to the front.
    sandbox.set(cd + ".CD-R", "0");
    sandbox.set(cd + ".CD-RW", "0");
    load();
    ASSERT_EQ(reload(), "");
    EXPECT_EQ(entry(0), cd);
    EXPECT_FALSE(theConfig.writers[0].isWriter());
    EXPECT_STREQ(theConfig.writers[0].media.cString(), "-");
}

TEST_F(ReloadTest, HardwareEmulationChecksTheRawDevices) {
    if (geteuid() != 0)
        GTEST_SKIP() << "without root the drive tools would have to be set-uid root";
    std::string bin = QVB_BIN_DIR;
    std::string cd = sandbox.drives().device("cd");
    sandbox.set("simulation", "off");
    sandbox.set("growisofsPath", bin + "/growisofs-dummy");
    sandbox.set("dvd+rw-formatPath", bin + "/dvd+rw-format-dummy");
    sandbox.set("devices", cd + "(" + cd + ")");
    load();
    EXPECT_EQ(reload(), "") << errorHelp();
    EXPECT_EQ(theConfig.writerCount, 1);
    // The root gate was asked to hand the node over; a disc file is none of its business.
    EXPECT_NE(log().find("-prepareDevice: " + cd), std::string::npos);

    sandbox.set("devices", cd + "(" + sandbox.path("gone") + ")");
    load();
    EXPECT_EQ(reload(), "The raw device " + sandbox.path("gone") + " does not exist!");
    // The bus scan takes the kernel's nodes at the drives' addresses, which emulated
    // drives do not have; with none in sysfs, none is guessed.
    FakeSysfs sys;
    sandbox.set("devices", "auto");
    load();
    EXPECT_EQ(reload().rfind("Cannot find writer ", 0), 0u) << errorText();
    // The CD writer at 0,0,0 is sr1 here, though it comes first in the scan.
    sys.add("0:0:0:0", 5, "sr1", "sg5");
    sys.add("0:0:1:0", 5, "sr0", "sg4");
    if (!fileExists("/dev/sr1")) {
        load();
        EXPECT_EQ(reload(), "The raw device /dev/sr1 does not exist!");
    }
}

TEST_F(ReloadTest, BothNodesOfADriveAreHandedOverAndChecked) {
    if (geteuid() != 0)
        GTEST_SKIP() << "without root the drive tools would have to be set-uid root";
    // /dev/loop0 stands for the drive's block node under another name; its generic node
    // is one this machine does not have.
    if (!fileExists("/dev/loop0"))
        GTEST_SKIP() << "no /dev/loop0 to stand for a drive";
    FakeSysfs sys;
    sys.add("0:0:0:0", 5, "sr9", "sg97", "7:0", "21:97");
    std::string bin = QVB_BIN_DIR;
    sandbox.set("simulation", "off");
    sandbox.set("growisofsPath", bin + "/growisofs-dummy");
    sandbox.set("dvd+rw-formatPath", bin + "/dvd+rw-format-dummy");
    sandbox.set("devices", "0,0,0(/dev/loop0)");
    if (fileExists("/dev/sg97"))
        GTEST_SKIP() << "this machine has a /dev/sg97";
    load();
    EXPECT_EQ(reload(), "Cannot read and/or write the raw device /dev/sg97!");
    EXPECT_STREQ(theConfig.writers[0].genericDevice.cString(), "/dev/sg97");
    EXPECT_NE(log().find("-prepareDevice: /dev/loop0"), std::string::npos);
    EXPECT_NE(log().find("-prepareDevice: /dev/sg97"), std::string::npos);
    EXPECT_NE(errorHelp().find("chown"), std::string::npos);
}

TEST_F(ReloadTest, AFailedScanOnAMachineWithoutDrivesMeansNoWriter) {
    if (geteuid() != 0)
        GTEST_SKIP() << "without root the drive tools would have to be set-uid root";
    if (!SysfsDrives("/sys").drives().empty())
        GTEST_SKIP() << "this machine has drives for wodim to find";
    // wodim's bus scan fails when the kernel offers no SCSI generic device at all.
    std::string bin = QVB_BIN_DIR;
    sandbox.set("simulation", "off");
    sandbox.set("growisofsPath", bin + "/growisofs-dummy");
    sandbox.set("dvd+rw-formatPath", bin + "/dvd+rw-format-dummy");
    sandbox.set("cdrecordInternalPath", "/usr/bin/wodim");
    sandbox.set("tryPatchedCdrecord", "on");
    FakeSysfs sys;
    load();
    EXPECT_EQ(reload(), "Cannot autodetect a writer.");
    EXPECT_EQ(errorHelp(), simulationHint);
    // With a drive in sysfs the failed scan is the tool's failure.
    sys.add("0:0:0:0", 5, "sr0", "sg0");
    load();
    EXPECT_EQ(reload(), "Error running \"cdrecord -scanbus\"");
}

namespace {
// Mounts a small file system whose source is `source`, in a mount namespace of this
// process alone, so that "/proc/mounts" names the drive.
bool mountAs(const std::string& source, const std::string& target) {
    static bool ownNamespace =
        unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    std::filesystem::create_directories(target);
    return ownNamespace && mount(source.c_str(), target.c_str(), "tmpfs", 0, "size=64k") == 0;
}
} // namespace

TEST_F(ReloadTest, AMountedDriveIsNotProbedAndCountsAsItsItemsSay) {
    std::string cd = sandbox.drives().device("cd");
    std::string dvd = sandbox.drives().device("dvd");
    // The CD writer was seen unmounted once; the DVD writer never was.
    sandbox.set("devices", cd + "(" + cd + ")");
    load();
    ASSERT_EQ(reload(), "");
    std::string cdIdentity = entry(0);
    sandbox.set("devices", cd + "(" + cd + ") " + dvd + "(" + dvd + ")");
    sandbox.writeConfig();
    if (!mountAs(cd, sandbox.path("mnt/cd")) || !mountAs(dvd, sandbox.path("mnt/dvd")))
        GTEST_SKIP() << "no mount namespace for this test";
    std::string error = reload();
    umount2(sandbox.path("mnt/cd").c_str(), MNT_DETACH);
    umount2(sandbox.path("mnt/dvd").c_str(), MNT_DETACH);
    ASSERT_EQ(error, "");
    ASSERT_EQ(theConfig.writerCount, 2);
    // The DVD writer got no items of its own, only zeros: a reader, listed first, that
    // does not count as a CD reader either.
    EXPECT_STREQ(theConfig.writers[0].dev.cString(), dvd.c_str());
    EXPECT_FALSE(theConfig.writers[0].isWriter());
    EXPECT_EQ(theConfig.writers[0].speedCD, 0);
    EXPECT_EQ(theConfig.getActiveInt((entry(0) + ".DVD+RW").c_str()), 0);
    // The CD writer keeps what its earlier discovery made.
    EXPECT_EQ(entry(1), cdIdentity);
    EXPECT_EQ(theConfig.writers[1].speedCDR, 52);
    EXPECT_FALSE(theConfig.cdReaderFound);
}
