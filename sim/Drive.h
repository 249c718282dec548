#pragma once

#include "MediumState.h"

#include <string>
#include <vector>

// One emulated drive: an entry of the drive list plus its directory with `state`,
// `disc` (the raw device) and `lock`.
struct Drive {
    std::string name;
    std::string address; // bus,target,lun as -scanbus shows it
    std::string vendor;
    std::string model;
    std::string revision;
    std::vector<std::string> writes; // medium types it records
    std::vector<std::string> reads;  // medium types it accepts at all
    // The fastest write speed of the model: CD speed for a CD writer, DVD speed for a DVD
    // writer; 0 takes the default of its kind (52x CD, 16x DVD).
    int topSpeed = 0;
    std::string dir;
    int ordinal = 0; // position in the drive list

    std::string disc() const { return dir + "/disc"; }
    std::string statePath() const { return dir + "/state"; }
    bool canWrite(const std::string& medium) const;
    bool canRead(const std::string& medium) const;
    bool writesDvd() const;
    // The write speeds the drive offers, fastest first, in kB/s as the drive reports
    // them (1x is 176.4 kB/s on CD, 1385 kB/s on DVD); none for a reader.
    std::vector<int> writeSpeeds() const;
    int bus() const;
    int target() const;
    int lun() const;

    // Reads `state`; a missing or damaged file reads as an empty drive with a closed tray.
    MediumState load() const;
    // Replaces `state` atomically (temporary file and rename). Call under a DriveLock.
    bool save(const MediumState& state) const;
};

// Exclusive flock on the drive's lock file, held for one read-modify-write of `state`.
class DriveLock {
public:
    explicit DriveLock(const Drive& drive);
    DriveLock(const DriveLock&) = delete;
    DriveLock& operator=(const DriveLock&) = delete;
    ~DriveLock();

private:
    int fd;
};

// The emulator's directory: the drive list `drives` and one directory per drive.
class SimDir {
public:
    explicit SimDir(std::string root);
    // $QVBSIM_DIR, or empty.
    static std::string fromEnvironment();
    // The directory a drive's `disc` path belongs to, or empty.
    static std::string fromDevice(const std::string& device);

    const std::string& root() const { return rootDir; }
    std::vector<Drive> drives() const;
    // A drive by its `disc` path, its name, its bus address (optionally behind
    // "ATAPI:"/"ATA:") or as /dev/srN and /dev/scdN by its position.
    bool find(const std::string& device, Drive& drive) const;
    // Adds the drive to the list and creates its directory; false with `problem`.
    bool add(Drive& drive, std::string& problem) const;

private:
    std::string rootDir;
};

// Finds the drive for a tool's device argument, through $QVBSIM_DIR or the path.
bool locateDrive(const std::string& device, Drive& drive);
