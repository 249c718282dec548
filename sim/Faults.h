#pragma once

#include "Drive.h"

#include <string>
#include <vector>

// One-shot faults a test arms with `qvbsim fault NAME KIND`; the tool that meets the
// fault's situation takes it off the drive and fails the way a real drive does.
namespace faults {

extern const char* const powerCalibration;     // cdrecord: OPC fails with sense 73/03
extern const char* const writeError;           // cdrecord: WRITE fails with sense 0C/00
extern const char* const firstWritableAddress; // cdrecord: cannot read the NWA
extern const char* const highSpeedMedium;      // cdrecord: refuses a high-speed medium
extern const char* const reload;               // cdrecord: asks to reload the disc
extern const char* const notReady;             // TEST UNIT READY: 04/01 for N polls
extern const char* const killMidWrite;         // any writer dies by SIGKILL halfway
extern const char* const unableToOpen;         // growisofs cannot open the device
extern const char* const verifyMismatch;       // the next write lands with one byte changed

const std::vector<std::string>& kinds();

// The fault armed on the drive ("none" when there is none).
std::string pending(const Drive& drive);
// Disarms `kind` when it is armed; true when it was.
bool take(const Drive& drive, const char* kind);
// Counts one poll off a not-ready fault; true while the drive is still becoming ready.
bool takeNotReadyPoll(const Drive& drive);

// Changes one byte of the data written in [from, to) sectors, inside a file of the
// ISO 9660 session at `sessionStart` when there is one.
void corrupt(const Drive& drive, long long sessionStart, long long from, long long to);

// The tool killed in the middle of a write: `disc` keeps what was written.
[[noreturn]] void killNow();

} // namespace faults
