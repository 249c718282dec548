#pragma once

#include "Drive.h"

#include <string>
#include <vector>

// Sense data of a failed SCSI command.
struct Sense {
    int key;
    int code;
    int qualifier;
    const char* text;
};

namespace sense {
extern const Sense noMediumTrayClosed;
extern const Sense noMediumTrayOpen;
extern const Sense becomingReady;
extern const Sense incompatibleFormat;
extern const Sense powerCalibration;
extern const Sense writeError;
extern const Sense lossOfStreaming;
extern const Sense lbaOutOfRange;
extern const Sense invalidTrack;
} // namespace sense

// Prints one SCSI command the way the transport layer of the cdrecord tools does:
// with `verbose` (their -V) the "Executing" line, always the CDB and, for a failed
// command, status, sense bytes, "Sense Key:" and "Sense Code:" lines, then "cmd finished".
// A failed command without `verbose` starts with the tool's error line `failure`.
class ScsiTrace {
public:
    ScsiTrace(const Drive& drive, bool verbose, std::string tool);
    void command(const char* name, const std::vector<int>& cdb, const Sense* failed = nullptr,
                 const char* failure = nullptr, int timeout = 40) const;
    bool verbose() const { return isVerbose; }

private:
    const Drive& drive;
    bool isVerbose;
    std::string tool;
};
