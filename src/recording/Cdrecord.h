#pragma once

#include "foundation/Process.h"

#include <string>
#include <vector>

class MediumInfo;

// What the drive answered to one kind of SCSI command (indexed by its operation code).
struct ScsiCommandRecord {
    int senseKey = -1; // -1: the command was never seen
    int senseCode = 0;
    int qualifier = 0;
    std::string text; // the sense text in parentheses, at most 44 characters
    int finished = 0; // how often it finished without sense data
};

// A cdrecord run whose verbose output is turned into state: medium capacity and
// ATIP facts (into the attached MediumInfo), progress, SCSI sense data per command,
// tray state and the fatal conditions, which nextLine throws as exceptions.
class Cdrecord : public Process {
public:
    static constexpr int defaultFixationSeconds = 150;

    // cdrecord for writer `writer` with its "dev=" argument; `medium` (may be null)
    // receives what the output tells about the medium and is not owned.
    Cdrecord(int writer, MediumInfo* medium);

    // The next line, parsed, or null at the end of output. Throws "can't read first
    // writable address", "may not fit", "restartWithoutMulti", "Hardware error. Try
    // again!" and "Trying to use high speed medium on low speed writer."
    const char* nextLine(int timeout) override;
    // The rules applied to one line (nextLine's second half).
    void parseLine(const char* line);

    // Queries of the drive operations.
    bool testUnitReadyPassed() const { return records[0].finished > 0; }
    bool becomingReady() const { return records[0].senseCode == 4 && records[0].qualifier == 1; }
    bool mediumNotPresent() const { return records[0].senseCode == 0x3A; }
    bool trayClosed() const { return trayState == 0; }
    bool trayOpenEmpty() const { return noMedium && trayState == 1; }
    // Why a run failed: the sense text of the first command that failed, else "may not
    // fit" when the data was announced too large, else the tool's own message lines (see
    // toolReason), else the (empty) sense text of a failed command, else null.
    const char* errorText() const;
    // The tool's own account of a failure: its last error lines (a "FATAL"/"SORRY"/
    // "FAILURE" line of the library based tool, a "<tool>: " line of the others) and a
    // "Reason:" line, joined; empty when it printed none.
    const std::string& toolReason() const { return reason; }
    // Whether this run printed the medium's capacity ("Blocks total: ..."). A tool or
    // drive that never does leaves the capacity unknown, which is not the same as full.
    bool capacityReported() const { return capacitySeen; }
    // The multi-session numbers of a "-msinfo" answer, the line that is two numbers
    // joined by a comma, wherever it comes (banners and warnings may precede it).
    static bool msinfoLine(const char* line, int& start, int& next);
    // Whether the tool traced SCSI commands ("CDB:" lines). A tool that traces none
    // under "-V" cannot tell by its trace whether a medium is present.
    bool commandsTraced() const { return commandTraced; }
    // The disc status a library based tool states in a line such as
    // `status 1 burn_disc_blank "..."`: -1 none seen, else one of the DiscStatus values.
    enum DiscStatus {
        discEmpty = 0,
        discBlank = 1,
        discAppendable = 2,
        discFull = 3,
        discUnusable = 4
    };
    int getDiscStatus() const { return discStatus; }
    // MB written of all tracks and MB announced for all tracks.
    void getProgress(int& written, int& total) const;

    // 0 other, 1 capacity line, 2 progress line: the kind of the line just parsed.
    int getLineKind() const { return lineKind; }
    // The fifo fill of the last progress line.
    int getFifoPercent() const { return fifoPercent; }
    bool isFixating() const { return fixating; }
    bool isTocUnreadable() const { return tocUnreadable; }
    bool isSessionOffsetUnreadable() const { return sessionOffsetUnreadable; }
    bool getMayNotFit() const { return mayNotFit; }
    bool isNoMedium() const { return noMedium; }
    int getTrayState() const { return trayState; }
    int getFirstErrorOpcode() const { return firstErrorOpcode; }
    int getLastErrorOpcode() const { return lastErrorOpcode; }
    const ScsiCommandRecord& record(int opcode) const { return records[opcode & 0xFF]; }
    void setOverburnAllowed(bool allowed) { overburnAllowed = allowed; }
    // Seconds fixation is expected to take at the speed writing started with.
    int getFixationSeconds() const { return fixationSeconds; }

private:
    void startOfWriting(const char* line, int speed);
    void noteMessage(const char* line);
    void noteDiscStatus(const char* line);

    ScsiCommandRecord records[256];
    int firstErrorOpcode = -1;
    int currentOpcode = -1;
    int lastErrorOpcode = -1;
    int lastSenseKey = 0;
    int lastSenseCode = 0;
    int lastQualifier = 0;
    bool tocUnreadable = false;
    bool sessionOffsetUnreadable = false;
    bool fixating = false;
    bool mayNotFit = false;
    bool noMedium = false;
    int trayState = -1; // -1 undetermined, 0 closed, 1 open
    int lineKind = 0;
    MediumInfo* medium;
    int fifoPercent = 100;
    int completedMB = 0;
    int currentTrackMB = 0;
    int totalMB = 0;
    // The last track counted as complete: cdrecord repeats a track's final progress
    // line, which must not add the track twice.
    int completedTrack = 0;
    bool overburnAllowed = false;
    int fixationSeconds = defaultFixationSeconds;
    bool capacitySeen = false;
    bool commandTraced = false;
    int discStatus = -1;
    // The last error lines of the tool, oldest first, and the reason they make.
    struct Message {
        int rank; // 2 fatal, 1 an error
        std::string text;
    };
    std::vector<Message> messages;
    std::string reasonLine;
    std::string reason;
};
