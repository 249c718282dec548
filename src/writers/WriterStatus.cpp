#include "writers/WriterStatus.h"

#include "foundation/Immortal.h"

namespace {
// Detached connection threads may look at the table while the process exits.
__attribute__((init_priority(104))) Immortal<WriterStatus[maxWriters]> table;
} // namespace

WriterStatus* const writerStatus = table.value;

void WriterStatus::setReservedBy(const char* text) {
    std::lock_guard<std::mutex> guard(reservedByLock);
    reservedBy.assign(text);
}

String WriterStatus::getReservedBy() {
    std::lock_guard<std::mutex> guard(reservedByLock);
    return String(reservedBy);
}
