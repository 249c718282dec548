// What device discovery, the version probes and the medium checks read from the tools.
#include "SimFixture.h"

#include <algorithm>
#include <cstdio>

TEST_F(SimTest, VersionAndHelpAsTheReloadChecksReadThem) {
    ProgramResult r = drives.run("cdrecord", {"-version"});
    ASSERT_TRUE(r.ok());
    char a[64] = "", b[64] = "";
    // The width 63 leaves room for the terminating zero in the 64-byte arrays. Both of the first
    // two words of the first line must be there, since the checks below look at them separately.
    ASSERT_EQ(sscanf(linesOf(r.out).at(0).c_str(), "%63s %63s", a, b), 2);
    for (const char* dvd : {"DVD", "dvd"})
        EXPECT_EQ(std::string(a).find(dvd), std::string::npos);
    EXPECT_EQ(std::string(b).find("dvd"), std::string::npos);

    r = drives.run("cdrecord", {"-help"});
    EXPECT_TRUE(hasLine(r.all(), "gracetime=#"));
    EXPECT_TRUE(hasLine(r.all(), "-tao"));

    r = drives.run("growisofs", {"-version"});
    std::string first = linesOf(r.out).at(0);
    ASSERT_NE(first.find("growisofs by"), std::string::npos);
    int major = 0, minor = 0;
    // The scan starts 8 characters past the match, the length of "version ", so it begins at the
    // number itself.
    ASSERT_EQ(sscanf(first.c_str() + first.find("version ") + 8, "%d.%d", &major, &minor), 2);
    // Two digits are kept for the minor number, so 5.10 becomes 510 and 7.1 becomes 701. Comparing
    // the text or a decimal fraction would put 5.9 above 5.10.
    EXPECT_GE(major * 100 + minor, 510);
}

TEST_F(SimTest, ScanbusInquiryAndCapabilities) {
    // The fixture has already added "cd" and "dvd", so this drive is the third and is expected at
    // target 2.
    drives.addDrive("reader", "--reader");
    ProgramResult r = drives.run("cdrecord", {"-scanbus"});
    ASSERT_TRUE(r.ok());
    std::vector<std::string> found;
    for (const std::string& line : linesOf(r.out)) {
        int bus, target, lun;
        if (line.find("CD-ROM") == std::string::npos ||
            sscanf(line.c_str(), "%d,%d,%d", &bus, &target, &lun) != 3)
            continue;
        // bus address, then vendor, model and revision each in single quotes
        EXPECT_EQ(std::count(line.begin(), line.end(), '\''), 6) << line;
        found.push_back(std::to_string(bus) + "," + std::to_string(target) + "," +
                        std::to_string(lun));
    }
    // Comparing whole vectors checks the order as well as the count: the targets follow the order
    // in which the drives were added.
    EXPECT_EQ(found, (std::vector<std::string>{"0,0,0", "0,1,0", "0,2,0"}));

    // The three flags are the expected answers to the CD-R, CD-RW and DVD-R lines of -prcap. The
    // reader expects none of them.
    struct Case {
        const char* drive;
        const char* identity;
        bool cdr, cdrw, dvdr;
    } cases[] = {
        {"cd", "QVBSIM CD-RW CW-5280 1.00", true, true, false},
        {"dvd", "QVBSIM DVD+-RW DW-1640 1.00", true, true, true},
        {"reader", "QVBSIM DVD-ROM DR-1600 1.00", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        // The device argument may be the disc path or the bus address.
        for (const std::string& dev : {drives.device(c.drive), drives.status(c.drive)["address"]}) {
            r = drives.run("cdrecord", {"dev=" + dev, "-inq"});
            ASSERT_TRUE(r.ok()) << r.all();
            std::string identity;
            for (const std::string& line : linesOf(r.out))
                for (const char* key : {"Vendor_info", "Identifikation", "Revision"})
                    if (line.rfind(key, 0) == 0) {
                        // The value is what stands between the first two single quotes, without
                        // the blanks that pad it. For a field of blanks only, find_last_not_of
                        // gives npos, and npos + 1 wraps to 0, so the erase empties it.
                        size_t open = line.find('\''), close = line.find('\'', open + 1);
                        std::string field = line.substr(open + 1, close - open - 1);
                        field.erase(field.find_last_not_of(' ') + 1);
                        // Fields are joined with one space in the order they are printed, so the
                        // expected identity also fixes that order.
                        identity += (identity.empty() ? "" : " ") + field;
                    }
            EXPECT_EQ(identity, c.identity);
        }
        r = drives.run("cdrecord", {"dev=" + drives.device(c.drive), "-prcap"});
        // The trailing space matters: without it "Does write CD-R" would also match the CD-RW
        // line, and likewise "DVD-R" would match a longer name such as DVD-RAM.
        EXPECT_EQ(hasLine(r.out, "Does write CD-R "), c.cdr) << r.out;
        EXPECT_EQ(hasLine(r.out, "Does write CD-RW"), c.cdrw);
        EXPECT_EQ(hasLine(r.out, "Does write DVD-R "), c.dvdr);
    }
    r = drives.run("cdrecord", {"dev=" + tmp.file("nowhere"), "-inq"});
    EXPECT_NE(r.exitCode, 0);
}

TEST_F(SimTest, MediumIdentification) {
    // A null atip marks the DVD types, for which the cdrecord part of the loop is skipped.
    struct Case {
        const char* type;
        const char* atip;    // cdrecord -atip
        const char* mounted; // dvd+rw-mediainfo
    } cases[] = {
        {"CD-R", "Is not erasable", "09h, CD-R"},
        {"CD-RW", "Is erasable", "0Ah, CD-RW"},
        {"DVD-R", nullptr, "11h, DVD-R Sequential"},
        {"DVD-RW", nullptr, "14h, DVD-RW Sequential"},
        {"DVD+R", nullptr, "1Bh, DVD+R"},
        {"DVD+RW", nullptr, "1Ah, DVD+RW"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        drives.insertBlank("dvd", c.type);
        if (c.atip != nullptr) {
            ProgramResult r = drives.run("cdrecord", {"dev=" + drives.device("dvd"), "-atip"});
            EXPECT_TRUE(hasLine(r.out, c.atip)) << r.out;
            // If the line is missing, lineWith returns an empty string, the scan stores nothing,
            // and the -1 fails the check. An index of 0 is accepted.
            int index = -1;
            sscanf(lineWith(r.out, "Manuf. index:").c_str(), "Manuf. index: %d", &index);
            EXPECT_GE(index, 0);
            int total = 0, current = 0, remaining = 0;
            // linesOf has cut the output into lines, so a count of 3 means that all three block
            // numbers stand on one line.
            EXPECT_EQ(sscanf(lineWith(r.out, "Blocks total:").c_str(),
                             "Blocks total: %d Blocks current: %d Blocks remaining: %d", &total,
                             &current, &remaining),
                      3);
        }
        ProgramResult r = drives.run("dvd+rw-mediainfo", {drives.device("dvd")});
        EXPECT_NE(lineWith(r.out, "Mounted Media:").find(c.mounted), std::string::npos) << r.out;
    }
    // A CD writer takes no DVD.
    EXPECT_NE(drives.control({"insert", "cd", "DVD-R", "--blank"}).exitCode, 0);
    // With the tray empty, mediainfo must fail and must print no "Mounted Media:" line on either
    // stream.
    drives.eject("dvd");
    ProgramResult r = drives.run("dvd+rw-mediainfo", {drives.device("dvd")});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(lineWith(r.all(), "Mounted Media:"), "");
}
