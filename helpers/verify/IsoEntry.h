#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where a file's bytes lie; files above 4 GiB have several.
struct IsoExtent {
    uint32_t lba = 0;
    uint32_t length = 0;
};

// One name in an ISO 9660 directory as the chosen naming shows it.
struct IsoEntry {
    // Rock Ridge name, Joliet name in UTF-8, or the plain identifier without ";1".
    std::string name;
    // Joliet only: the name taken as Latin-1 bytes, which is what an image made from
    // non-UTF-8 names holds.
    std::string otherName;
    bool directory = false;
    uint64_t size = 0;
    std::vector<IsoExtent> extents;
};

enum class IsoNaming { RockRidge, Joliet, Plain };
