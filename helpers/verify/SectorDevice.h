#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// A disc, an image file or a source device, read as a sequence of 2048-byte sectors.
// Drives and the emulator's disc files are both plain files to us.
class SectorDevice {
public:
    static constexpr size_t sectorSize = 2048;

    // Takes ownership of `fd`. Throws NoMediumError when there is nothing to read.
    SectorDevice(int fd, const std::string& path);
    SectorDevice(const SectorDevice&) = delete;
    SectorDevice& operator=(const SectorDevice&) = delete;
    ~SectorDevice();

    const std::string& path() const { return devicePath; }
    // Whole sectors available; a partial last sector counts as one.
    uint64_t sectorCount() const { return sectors; }
    bool isDrive() const { return blockDevice; }

    // Reads up to `count` sectors from `lba`; returns how many were read (fewer only at the
    // end, where a partial sector is padded with zeros). Throws VerifyError on a read error.
    size_t read(uint64_t lba, size_t count, unsigned char* buffer);

    // Start of the last session as the drive reports it; empty for files and drives
    // that cannot say.
    std::optional<uint32_t> driveLastSession();
    // Best effort: a drive that refuses a speed simply reads at its own.
    void limitSpeed(int speed);

private:
    int fd;
    std::string devicePath;
    uint64_t sectors = 0;
    bool blockDevice = false;
};
