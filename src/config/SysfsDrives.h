#pragma once

#include <string>
#include <vector>

// A CD/DVD drive as the kernel lists it below sysfs: its SCSI address (host, channel,
// target, lun, from the name of its device directory) and its two nodes.
struct SysfsDrive {
    int host = 0;
    int channel = 0;
    int target = 0;
    int lun = 0;
    std::string blockDevice;   // "/dev/srN"; empty when the sr driver has none
    std::string genericDevice; // "/dev/sgN"; empty when the sg driver has none
    std::string blockNumber;   // "major:minor" of the block node, from sysfs
    std::string genericNumber; // "major:minor" of the generic node
};

// The CD/DVD drives of /sys/block/sr* and of /sys/class/scsi_generic (the generic
// nodes of CD-ROM and WORM devices), joined by their SCSI address. Read once, when made.
class SysfsDrives {
public:
    // `root` is the sysfs mount point; tests give a tree of their own.
    explicit SysfsDrives(const std::string& root);

    const std::vector<SysfsDrive>& drives() const { return found; }
    // The drive at a cdrecord bus address, whose bus number is the kernel's host number;
    // null when none is there. A drive on channel 0 wins over one on another channel.
    const SysfsDrive* atBusAddress(int bus, int target, int lun) const;
    // The drive one of whose nodes is `path`, by the kernel's name or, for a node of
    // another name (/dev/cdrom, /dev/scd0), by its device number; null when none.
    const SysfsDrive* byNode(const std::string& path) const;

private:
    SysfsDrive& entryFor(int host, int channel, int target, int lun);

    std::vector<SysfsDrive> found;
};
