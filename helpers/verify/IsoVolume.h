#pragma once

#include "IsoEntry.h"
#include "SectorDevice.h"

#include <cstdint>
#include <string>
#include <vector>

// The file tree of one ISO 9660 session. Addresses in a later session's records are
// absolute, so files carried over from earlier sessions are found the same way.
class IsoVolume {
public:
    // Reads the volume descriptors of the session that starts at `sessionStart`; throws
    // VerifyError when there is no primary volume descriptor.
    IsoVolume(SectorDevice& disc, uint32_t sessionStart);

    // Rock Ridge when present (exact names), else Joliet, else plain identifiers.
    IsoNaming naming() const { return treeNaming; }
    const IsoEntry& root() const { return rootEntry; }
    // The entries of a directory without "." and ".." and without Rock Ridge's
    // relocated originals (they are reached through their child links).
    std::vector<IsoEntry> list(const IsoEntry& directory);

    // Helpers on a raw sector, shared with the header mode and the session search.
    static bool isPrimaryDescriptor(const unsigned char* sector);
    static uint32_t volumeSpaceSize(const unsigned char* descriptor);
    static std::string preparerOf(const unsigned char* descriptor);

private:
    struct SystemUse {
        std::string name;
        bool hasName = false;
        // A name may go on in a later entry, also one in a continuation area.
        bool nameContinues = false;
        bool relocated = false;
        bool childLink = false;
        uint32_t childLba = 0;
        bool sharingProtocol = false;
        unsigned skip = 0;
    };

    std::vector<unsigned char> readBytes(uint32_t lba, uint64_t length);
    void parseSystemUse(const unsigned char* area, size_t length, SystemUse& out, int hops);
    IsoEntry entryFromRecord(const unsigned char* record, size_t length, bool& multiExtent,
                             std::string& identifier);
    bool rootHasRockRidge();

    SectorDevice& device;
    IsoNaming treeNaming = IsoNaming::Plain;
    IsoEntry rootEntry;
    unsigned suSkip = 0;
};
