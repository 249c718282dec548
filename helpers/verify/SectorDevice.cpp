/*
 * Presents an owned descriptor as numbered 2048-byte sectors. The constructor fixes the sector
 * count once by seeking to the end; reads are clamped to that count and carry their own offsets,
 * so the position left at the end does not matter. The session query and the speed request reach
 * the descriptor only when it is a block device.
 */
#include "SectorDevice.h"

#include "VerifyError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

SectorDevice::SectorDevice(int fileDescriptor, const std::string& path)
    : fd(fileDescriptor), devicePath(path) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // errno is saved before close can change it. The destructor does not run for a constructor
        // that throws, so the descriptor is closed here.
        int err = errno;
        close(fd);
        throw VerifyError(path + ": " + strerror(err));
    }
    blockDevice = S_ISBLK(st.st_mode);
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) {
        int err = errno;
        close(fd);
        if (err == ENOMEDIUM)
            throw NoMediumError(path);
        throw VerifyError(path + ": " + strerror(err));
    }
    // Rounds up: 4097 bytes give 3 sectors.
    sectors = (static_cast<uint64_t>(end) + sectorSize - 1) / sectorSize;
    if (sectors == 0) {
        close(fd);
        throw NoMediumError(path);
    }
}

SectorDevice::~SectorDevice() {
    close(fd);
}

size_t SectorDevice::read(uint64_t lba, size_t count, unsigned char* buffer) {
    // Nothing to read (a directory of length 0 on a damaged disc): the buffer may be
    // empty, so it must not be touched.
    if (lba >= sectors || count == 0)
        return 0;
    // Subtracting cannot wrap, since lba is below sectors here; lba + count could.
    if (count > sectors - lba)
        count = sectors - lba;
    size_t wanted = count * sectorSize;
    size_t done = 0;
    while (done < wanted) {
        ssize_t n =
            pread(fd, buffer + done, wanted - done, static_cast<off_t>(lba * sectorSize + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            if (err == ENOMEDIUM)
                throw NoMediumError(devicePath);
            throw VerifyError("cannot read sector " + std::to_string(lba + done / sectorSize) +
                              " of " + devicePath + ": " + strerror(err));
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The file may have shrunk, or end inside its last sector.
    size_t whole = (done + sectorSize - 1) / sectorSize;
    // With 3000 bytes read, whole is 2 and bytes 3000 to 4095 are cleared.
    memset(buffer + done, 0, whole * sectorSize - done);
    return whole;
}

std::optional<uint32_t> SectorDevice::driveLastSession() {
    if (!blockDevice)
        return std::nullopt;
    struct cdrom_multisession ms;
    memset(&ms, 0, sizeof ms);
    ms.addr_format = CDROM_LBA;
    // The answer counts only when it is still in the block addressing that was asked for.
    if (ioctl(fd, CDROMMULTISESSION, &ms) != 0 || ms.addr_format != CDROM_LBA)
        return std::nullopt;
    if (ms.addr.lba < 0)
        return std::nullopt;
    return static_cast<uint32_t>(ms.addr.lba);
}

void SectorDevice::limitSpeed(int speed) {
    if (blockDevice && speed > 0)
        ioctl(fd, CDROM_SELECT_SPEED, speed);
}
