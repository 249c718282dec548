#pragma once

#include "protocol/Server.h"

// The session with DVD recording: DVD media types and the DVD procedures.
class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket* socket) : Server(socket) {}

    // Accepts a DVD type for "setMedium" only when DVD support is on and a
    // configured writer writes it; throws otherwise.
    void checkMediumType(const char* type) override;
    // The DVD types the configured writers write, separated by blanks.
    static String getSupportedMedia();
    // Whether `type` is one whole word of the blank-separated `media`.
    static bool offersMedium(const char* media, const char* type);

    // DVD-RW and DVD+RW media with growisofs, everything else with cdrecord.
    void run_cdrecordBlank(HeldDrive& drive, const char* mode) override;
    // Formats the medium when it needs it, then runs growisofs, retrying a device that
    // could not be opened yet (recording/Dvd.cpp).
    void writeDVD(HeldDrive& drive) override;

protected:
    // The tool procedures, provided by ServerPro.
    virtual void run_DVDplusRW_format(HeldDrive& drive, bool force) = 0;
    virtual void growisofs(HeldDrive& drive) = 0;
    // Blanks the DVD-RW or DVD+RW in the writer with growisofs: zeros over the whole
    // medium for "all", an empty image over its start otherwise.
    void blankDVD(HeldDrive& drive, const char* mode);
    // Refuses with "may not fit" what is larger than the room the media information
    // found on the medium in `drive`, before anything is written.
    void checkFits(HeldDrive& drive);
    // growisofs is run with "-dry-run": laser off asked for, or the `laser` line off.
    bool dryRun() const;
    // The size of the session's image for `drive` in sectors, by a size run of mkisofs.
    long long imageSizeSectors(HeldDrive& drive);
};
