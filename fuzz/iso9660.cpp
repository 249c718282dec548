// QVBverify's ISO 9660 reader on any disc image: the session search, the volume
// descriptors, directory records with Rock Ridge and Joliet names, and the
// preparer field of the header mode.
#include "IsoVolume.h"
#include "SectorDevice.h"
#include "SessionLocator.h"
#include "VerifyError.h"

#include "FuzzSupport.h"

#include <unistd.h>
#include <vector>

namespace {
// The verifier walks the disc along the source tree, so its depth is bounded by
// that tree; here a fixed depth stands in for it (a disc may link a directory to
// itself).
void walk(IsoVolume& volume, const IsoEntry& directory, int depth, int& budget) {
    if (depth > 8)
        return;
    for (const IsoEntry& entry : volume.list(directory)) {
        if (--budget < 0)
            return;
        if (entry.directory)
            walk(volume, entry, depth + 1, budget);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemFile file(data, size);
    try {
        SectorDevice disc(dup(file.descriptor()), file.path());
        uint32_t start = SessionLocator(disc).lastSessionStart();
        std::vector<unsigned char> sector(2048);
        if (disc.read(start + 16, 1, sector.data()) == 1 &&
            IsoVolume::isPrimaryDescriptor(sector.data()))
            (void)IsoVolume::preparerOf(sector.data());
        IsoVolume volume(disc, start);
        int budget = 2000;
        walk(volume, volume.root(), 0, budget);
    } catch (const VerifyError&) {
    }
    return 0;
}
