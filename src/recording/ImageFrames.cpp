/*
 * Numbered sectors gather in one string that goes to the writer once it reaches 1 MiB; after the
 * last sector the caller must flush, or the tail stays unsent.
 */
#include "recording/ImageFrames.h"

#include "config/Config.h"
#include "foundation/Exception.h"

#include <cstdio>

namespace {
constexpr size_t flushAt = 1024 * 1024;
} // namespace

ImageFrames::ImageFrames(Writer w)
    : writer(std::move(w)), limitMB(theConfig.getActiveInt("transferLimitMB")),
      budgetKB(static_cast<long long>(limitMB) * 1024) {}

void ImageFrames::refuseBeyondBudget() const {
    throw new Exception("The transfer of image files is currently limited by "
                        "the owner of the server to %d MB!",
                        limitMB);
}

void ImageFrames::requireRoomFor(long long sectors) const {
    // A sector costs 2 KB: a limit of 1 MB admits 512 sectors (1024), not 513 (1026).
    if (sectors * 2 > budgetKB)
        refuseBeyondBudget();
}

void ImageFrames::send(const char* sector) {
    if (budgetKB < 1) {
        flush();
        refuseBeyondBudget();
    }
    // The header line is not charged, only the sector's bytes.
    budgetKB -= 2;
    sectorCount++;
    char head[48];
    int length = snprintf(head, sizeof head, "701 sector %lld\n", sectorCount);
    frames.append(head, static_cast<size_t>(length));
    // The explicit length keeps zero bytes in the sector from ending the copy.
    frames.append(sector, sectorBytes);
    if (frames.size() >= flushAt)
        flush();
}

void ImageFrames::flush() {
    if (frames.empty())
        return;
    if (!writer(frames))
        throw new Exception("Unexpected end of outStream");
    frames.clear();
}
