#pragma once

#include "writers/WriterStatus.h"

struct WriterEntry;

// A drive as the job that reserved it holds it. Reservation makes one (it lives in
// the job's WriterTicket and ends with it) and the job hands it to everything that
// works on the drive: the medium wait and the medium check, the tool runs, the status
// entry they report into, the job record and the cancel filter. Nothing looks the
// drive up again through the thread it runs on, so that one thread may hold two
// drives (the reader and the writer of a master copy) and copies on worker threads
// each work with their own.
class HeldDrive {
public:
    explicit HeldDrive(int index) : drive(index) {}
    HeldDrive(const HeldDrive&) = delete;
    HeldDrive& operator=(const HeldDrive&) = delete;

    // The drive's index in the writer list (writer number - 1).
    int index() const { return drive; }
    // Its entry in the writer status table.
    WriterStatus& status() const { return writerStatus[drive]; }
    // The medium in it.
    MediumInfo& medium() const { return writerStatus[drive].medium; }
    // Its line of the writer list: device address, device file, image file, name.
    const WriterEntry& entry() const;

    // What the DVD write on this drive writes: 0 the disc in the job's reader, 1 an
    // image of the session's data directory, 2 the session's image file.
    int dvdSource = 1;
    // growisofs reloaded the tray after writing, so that verification need not.
    bool trayReloaded = false;
    // What the job puts on the medium it waits for: one that writes takes no pressed
    // or closed CD, nor one without room for `neededBytes` (0: not known) in blocks
    // of `blockBytes` (2352 for audio).
    bool writes = false;
    long long neededBytes = 0;
    int blockBytes = 2048;
    // The cancel filter took an answer to the medium check and closed the tray.
    bool mediumAnswered = false;

private:
    int drive;
};
