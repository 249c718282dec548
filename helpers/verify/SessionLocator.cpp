#include "SessionLocator.h"

#include "CancelWatch.h"
#include "IsoVolume.h"

#include <cstring>
#include <vector>

namespace {

constexpr size_t chunkSectors = 512;

uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

std::optional<uint32_t> SessionLocator::volumeSize(uint32_t start) {
    std::vector<unsigned char> sector(SectorDevice::sectorSize);
    if (device.read(static_cast<uint64_t>(start) + 16, 1, sector.data()) != 1 ||
        !IsoVolume::isPrimaryDescriptor(sector.data()))
        return std::nullopt;
    return IsoVolume::volumeSpaceSize(sector.data());
}

// A session's root directory follows its descriptors and names itself in its "." record.
// An image stored as a file in an earlier session fails this: its addresses count from
// its own start.
bool SessionLocator::isSessionDescriptor(const unsigned char* sector, uint64_t lba) {
    if (!IsoVolume::isPrimaryDescriptor(sector))
        return false;
    const unsigned char* root = sector + 156;
    uint64_t rootLba = static_cast<uint64_t>(le32(root + 2)) + root[1];
    if (rootLba <= lba || rootLba >= device.sectorCount())
        return false;
    std::vector<unsigned char> dir(SectorDevice::sectorSize);
    if (device.read(rootLba, 1, dir.data()) != 1)
        return false;
    return dir[0] >= 34 && le32(dir.data() + 2) + dir[1] == rootLba && (dir[25] & 0x02) != 0 &&
           dir[32] == 1 && dir[33] == 0;
}

std::optional<uint32_t> SessionLocator::nextSessionFrom(uint64_t start) {
    std::vector<unsigned char> chunk(chunkSectors * SectorDevice::sectorSize);
    uint64_t lba = start + 16;
    while (lba < device.sectorCount()) {
        CancelWatch::check();
        size_t got = device.read(lba, chunkSectors, chunk.data());
        if (got == 0)
            break;
        for (size_t i = 0; i < got; i++)
            if (isSessionDescriptor(chunk.data() + i * SectorDevice::sectorSize, lba + i))
                return static_cast<uint32_t>(lba + i - 16);
        lba += got;
    }
    return std::nullopt;
}

uint32_t SessionLocator::lastSessionStart() {
    if (std::optional<uint32_t> reported = device.driveLastSession())
        return *reported;
    uint32_t start = 0;
    std::optional<uint32_t> size = volumeSize(0);
    while (size) {
        // Some image makers count a continuation's volume from sector 0 of the disc,
        // others from the session's start; a size not beyond the start can only be the
        // latter. Where it is unclear, the search starts at the nearer end.
        uint64_t end = *size > start ? *size : static_cast<uint64_t>(start) + *size;
        std::optional<uint32_t> next = nextSessionFrom(end);
        if (!next || *next <= start)
            break;
        start = *next;
        size = volumeSize(start);
    }
    return start;
}
