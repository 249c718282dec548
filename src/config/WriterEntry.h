#pragma once

#include "foundation/String.h"

// The most drives the writer list, the writer status table and the per-writer
// image files provide for.
constexpr int maxWriters = 20;

// One drive of the writer list that device discovery builds. The entry number plus
// one is the writer number users see.
struct WriterEntry {
    String dev;       // cdrecord's "dev=" argument
    String identity;  // "device." + vendor and model + "-" + number: prefix of the speed items
    String rawDevice; // node the server opens directly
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

    // A writer writes at least one medium; every other drive is a reader.
    bool isWriter() const {
        return speedCDR > 0 || speedCDRW > 0 || speedDVDR > 0 || speedDVDRW > 0 ||
               speedDVDPlusR > 0 || speedDVDPlusRW > 0;
    }
    // The speed for a medium type name ("CD", "CD-R", ..., "DVD+RW"); 0 for any other name.
    int speedFor(const char* type) const;
};
