#pragma once

#include "IsoEntry.h"

#include <cstdint>
#include <string>
#include <vector>

// A file or directory of the source tree.
struct SourceEntry {
    std::string name;
    bool directory = false;
    uint64_t size = 0;
};

// Pairs source names with the names one directory of the disc shows. Rock Ridge keeps
// names exactly and Joliet nearly so (long names are cut); plain ISO 9660 names are
// upper case, have other characters replaced by "_", may be shortened, and names that
// collide after that get digits at the end.
class NameMatcher {
public:
    explicit NameMatcher(IsoNaming naming) : treeNaming(naming) {}

    // For every source entry the index of its disc entry, or -1 when there is none.
    std::vector<int> match(const std::vector<SourceEntry>& source,
                           const std::vector<IsoEntry>& disc) const;

    // The name an image without extensions gives to `sourceName` when nothing is cut.
    static std::string plainName(const std::string& sourceName);

private:
    bool same(const SourceEntry& source, const IsoEntry& disc) const;
    int likeness(const SourceEntry& source, const IsoEntry& disc) const;

    IsoNaming treeNaming;
};
