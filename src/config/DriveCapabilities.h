#pragma once

// What a drive's "cdrecord -prcap" answer says it writes, and how fast; for a tool
// without "-prcap" (cdrskin), what its "-atip" answer says instead.
struct DriveCapabilities {
    // No CD writer writes faster; a higher CD figure is a DVD writer's speed in kB/s
    // divided by the CD rate, not a CD speed.
    static constexpr int fastestCdSpeed = 52;

    bool writesCdR = false;
    bool writesCdRW = false;
    bool writesDvdR = false; // DVD-R and DVD-RW
    int cdSpeed = 0;         // highest CD write speed reported; 0: none
    int dvdSpeed = 0;        // highest DVD write speed reported; 0: none

    // Takes one output line: the MMC capability lines ("Does write CD-R media"), the
    // profile list ("Profile: 0x001B (DVD+R)") and the write speeds ("Maximum write
    // speed: 22160 kB/s (CD 125x, DVD 16x)", "Write speed # 0: ...").
    // cdrskin's "-atip" lines count too: "Supported modes: TAO SAO" (a drive that
    // writes CDs in some mode) and "burn_drive_get_write_speed = 7056  (40.0x)".
    void readLine(const char* line);

    // The tool said it has no "-prcap" ("ignoring unimplemented option : '-prcap'"):
    // its "-atip" answer is to be read instead.
    bool noPrcap = false;

    // DVD+ media have no line of their own in the MMC-3 page. Some versions say so in
    // words; otherwise the profile list names them, which lists what the drive reads
    // as well, so it counts for a drive that writes DVD-R.
    bool writesDvdPlusR() const { return saysDvdPlusR || (listsDvdPlusR && writesDvdR); }
    bool writesDvdPlusRW() const { return saysDvdPlusRW || (listsDvdPlusRW && writesDvdR); }

    bool saysDvdPlusR = false;   // "Does write DVD+R media"
    bool saysDvdPlusRW = false;  // "Does write DVD+RW media"
    bool listsDvdPlusR = false;  // "Profile: 0x001B (DVD+R)"
    bool listsDvdPlusRW = false; // "Profile: 0x001A (DVD+RW)"
};
