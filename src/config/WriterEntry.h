#pragma once

#include "foundation/String.h"

#include <cstring>

// The most drives the writer list, the writer status table and the per-writer
// image files provide for.
constexpr int maxWriters = 20;

// One drive of the writer list that device discovery builds. The entry number plus
// one is the writer number users see.
struct WriterEntry {
    String dev;       // cdrecord's "dev=" argument
    String identity;  // "device." + vendor and model + "-" + number: prefix of the speed items
    String rawDevice; // node the server opens directly
    // The SCSI generic node of the same drive (cdrecord's path to it by bus address);
    // empty when the kernel shows none.
    String genericDevice;
    String imageFile; // image file of the jobs on this drive
    String name;      // vendor, model and revision
    String media;     // writable media joined by ", ", or "-"
    int speedCD = 0;  // 0: not used to read CDs
    int speedCDR = 0; // 0: cannot write CD-R
    int speedCDRW = 0;
    int speedDVD = 0;
    int speedDVDR = 0;
    int speedDVDRW = 0;
    int speedDVDPlusR = 0;
    int speedDVDPlusRW = 0;
    // Media beyond the eight above; their items exist only for drives that report them.
    int speedDVDPlusRDL = 0; // "DVD+R-DL"
    int speedDVDRDL = 0;     // "DVD-R-DL"
    int speedDVDRAM = 0;
    int speedBDR = 0;
    int speedBDRE = 0;

    // A writer writes at least one medium; every other drive is a reader.
    bool isWriter() const {
        for (const char* type : writableMedia)
            if (speedFor(type) > 0)
                return true;
        return false;
    }
    // The speed for a medium type name ("CD", "CD-R", ..., "DVD+RW", "BD-RE"); 0 for
    // any other name.
    int speedFor(const char* type) const;

    // Every medium a drive may write, in the order the media lists show them.
    static constexpr const char* writableMedia[] = {"CD-R",    "CD-RW",  "DVD-R",    "DVD-RW",
                                                    "DVD+R",   "DVD+RW", "DVD+R-DL", "DVD-R-DL",
                                                    "DVD-RAM", "BD-R",   "BD-RE"};
    // The media written with growisofs rather than cdrecord: DVDs and BDs.
    static bool growisofsMedium(const char* type) {
        return strncmp(type, "DVD", 3) == 0 || strncmp(type, "BD", 2) == 0;
    }
};
