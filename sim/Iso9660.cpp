/*
 * Reads just enough of an ISO 9660 image on an open descriptor to get its size and find one file
 * in it. Both public functions first check the primary volume descriptor, sixteen sectors after
 * the session start, and give up if it is not there. The directory search starts from the root
 * record inside that descriptor and works through a queue of directories. Reads are positioned, so
 * the descriptor's file offset is neither used nor moved.
 */
#include "Iso9660.h"

#include "Util.h"

#include <cstring>
#include <deque>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool readSector(int fd, long long lba, unsigned char* sector) {
    // A short read counts as failure, so callers never look at a partly filled sector.
    ssize_t n = pread(fd, sector, sectorBytes, static_cast<off_t>(lba * sectorBytes));
    return n == sectorBytes;
}

bool primaryDescriptor(int fd, long long start, unsigned char* sector) {
    return readSector(fd, start + 16, sector) && sector[0] == 1 &&
           memcmp(sector + 1, "CD001", 5) == 0;
}

} // namespace

namespace iso9660 {

bool volumeSpaceSize(int fd, long long start, long long& sectors) {
    unsigned char pvd[sectorBytes];
    if (!primaryDescriptor(fd, start, pvd))
        return false;
    sectors = le32(pvd + 80);
    return true;
}

bool largestFileData(int fd, long long start, long long from, long long to, long long& offset) {
    unsigned char pvd[sectorBytes];
    if (!primaryDescriptor(fd, start, pvd))
        return false;
    // Extents in directory records are used as they stand, counted from the start of the device;
    // adding `start` would send later sessions to the wrong sectors.
    const unsigned char* root = pvd + 156;
    // (extent, length) of directories still to be read; bounded against loops.
    std::deque<std::pair<uint32_t, uint32_t>> pending{{le32(root + 2), le32(root + 10)}};
    int directories = 0;
    uint32_t largest = 0;
    std::vector<unsigned char> dir;
    while (!pending.empty() && directories++ < 1000) {
        auto [extent, length] = pending.front();
        pending.pop_front();
        // Rounds up to whole sectors; empty directories and those over 1024 sectors are skipped,
        // which caps the buffer a damaged length could demand.
        uint32_t sectors = (length + sectorBytes - 1) / sectorBytes;
        if (sectors == 0 || sectors > 1024)
            continue;
        dir.assign(static_cast<size_t>(sectors) * sectorBytes, 0);
        // A failed read ends the search but keeps a file found earlier as the answer.
        for (uint32_t i = 0; i < sectors; i++)
            if (!readSector(fd, extent + i, dir.data() + i * sectorBytes))
                return largest > 0;
        for (uint32_t s = 0; s < sectors; s++) {
            size_t pos = static_cast<size_t>(s) * sectorBytes;
            size_t end = pos + sectorBytes;
            // Records do not cross sector boundaries, and a zero length byte means the rest of the
            // sector is padding.
            while (pos < end && dir[pos] != 0) {
                const unsigned char* rec = dir.data() + pos;
                size_t recordLength = rec[0];
                // At least 34 bytes are needed for the name byte at rec[33] to lie within the
                // record.
                if (recordLength < 34 || pos + recordLength > end)
                    break;
                uint32_t recExtent = le32(rec + 2);
                uint32_t recLength = le32(rec + 10);
                bool isDir = (rec[25] & 0x02) != 0;
                // The one-byte names 0 and 1 are the directory itself and its parent; queueing
                // them would walk in circles.
                bool self = rec[32] == 1 && (rec[33] == 0 || rec[33] == 1);
                if (!self) {
                    if (isDir)
                        pending.emplace_back(recExtent, recLength);
                    else if (recLength > largest && recExtent >= from && recExtent < to) {
                        largest = recLength;
                        // With extent 100 and length 5000 this gives 204800 + 2500 = 207300.
                        offset = static_cast<long long>(recExtent) * sectorBytes + recLength / 2;
                    }
                }
                pos += recordLength;
            }
        }
    }
    return largest > 0;
}

} // namespace iso9660
