#pragma once

#include "IsoEntry.h"
#include "SectorDevice.h"

#include <cstdint>
#include <set>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class IsoVolume;
class Progress;

// Compares a source with the written disc, printing one "error: " line per difference.
class Comparer {
public:
    // Every file below `sourceDir` against the tree of the disc's last session.
    void compareTree(const std::string& sourceDir, SectorDevice& disc);
    // An image file against the disc, at the place on the disc it was written to.
    void compareImage(SectorDevice& image, SectorDevice& disc);
    // A master disc against its copy.
    void compareDevices(SectorDevice& source, SectorDevice& disc);

    unsigned differences() const { return errorLines; }
    uint64_t megabytesCompared() const { return compared >> 20; }

private:
    void difference(const std::string& text);
    void compareDirectory(IsoVolume& volume, SectorDevice& disc, const std::string& path,
                          const std::string& relative, const IsoEntry& directory,
                          Progress& progress);
    // The ISO 9660 size of `entry` is the source's size modulo 4 GiB, in one extent.
    static bool limitedSize(const IsoEntry& entry, uint64_t sourceSize);
    // Extents that cover `size` bytes from sector `lba` on.
    static std::vector<IsoExtent> wholeRun(uint32_t lba, uint64_t size);
    void compareFile(SectorDevice& disc, const std::string& path, const std::string& relative,
                     const IsoEntry& entry, Progress& progress);
    void compareSectors(SectorDevice& source, uint64_t sourceStart, SectorDevice& disc,
                        uint64_t discStart, uint64_t count);
    uint64_t treeSize(const std::string& path);

    unsigned errorLines = 0;
    uint64_t compared = 0;
    // Directories on the way down, so that a link back up (sources are read through
    // their links, as the image was made) does not recurse for ever.
    std::set<std::pair<dev_t, ino_t>> openDirectories;
    // Read buffers, kept from file to file.
    std::vector<unsigned char> discBuffer;
    std::vector<unsigned char> sourceBuffer;
};
