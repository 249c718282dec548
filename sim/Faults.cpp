/*
 * Takes armed faults off a drive's state and does the damage some of them stand for. pending()
 * just looks, without the lock, while take() and takeNotReadyPoll() test and clear in one locked
 * step, so that of two tools only one meets a fault. corrupt() and killNow() do not consult the
 * state; the caller takes the fault first.
 */
#include "Faults.h"

#include "Iso9660.h"
#include "Util.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace faults {

const char* const powerCalibration = "power-calibration";
const char* const writeError = "write-error";
const char* const firstWritableAddress = "first-writable-address";
const char* const highSpeedMedium = "high-speed-medium";
const char* const reload = "reload";
const char* const notReady = "not-ready";
const char* const killMidWrite = "kill-mid-write";
const char* const unableToOpen = "unable-to-open";
const char* const verifyMismatch = "verify-mismatch";

const std::vector<std::string>& kinds() {
    static const std::vector<std::string> list = {
        powerCalibration, writeError,   firstWritableAddress, highSpeedMedium, reload,
        notReady,         killMidWrite, unableToOpen,         verifyMismatch};
    return list;
}

std::string pending(const Drive& drive) {
    return drive.load().fault;
}

bool take(const Drive& drive, const char* kind) {
    DriveLock lock(drive);
    MediumState state = drive.load();
    if (state.fault != kind)
        return false;
    state.fault = "none";
    state.faultCount = 0;
    drive.save(state);
    return true;
}

bool takeNotReadyPoll(const Drive& drive) {
    DriveLock lock(drive);
    MediumState state = drive.load();
    if (state.fault != notReady || state.faultCount <= 0)
        return false;
    // With a count of 3, three polls return true; the third disarms the fault and the fourth
    // returns false.
    if (--state.faultCount == 0)
        state.fault = "none";
    drive.save(state);
    return true;
}

void corrupt(const Drive& drive, long long sessionStart, long long from, long long to) {
    int fd = open(drive.disc().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    long long offset = 0;
    if (!iso9660::largestFileData(fd, sessionStart, from, to, offset))
        offset = (from + (to - from) / 2) * sectorBytes;
    unsigned char byte = 0;
    if (pread(fd, &byte, 1, static_cast<off_t>(offset)) != 1)
        byte = 0;
    // Flipping a bit changes the byte whatever its value; one that cannot be read counts as 0.
    byte ^= 0x20;
    pwriteAll(fd, &byte, 1, offset);
    close(fd);
}

void killNow() {
    // SIGKILL ends the process without flushing stdio, so pending output has to go out first.
    fflush(stdout);
    fflush(stderr);
    raise(SIGKILL);
    _exit(137);
}

} // namespace faults
