#include "writers/WriterStatus.h"

#include "foundation/Exception.h"
#include "foundation/Immortal.h"

namespace {
// Detached connection threads may look at the table while the process exits.
__attribute__((init_priority(104))) Immortal<WriterStatus[maxWriters]> table;
} // namespace

WriterStatus* const writerStatus = table.value;

int WriterStatus::heldBy(const Thread* thread) {
    if (thread == nullptr)
        return -1;
    for (int i = 0; i < maxWriters; i++)
        if (writerStatus[i].ownerThread.load() == thread &&
            writerStatus[i].state.load() != writerIdle)
            return i;
    return -1;
}

int WriterStatus::currentOf(const Thread* thread) {
    if (thread == nullptr)
        return -1;
    for (int i = 0; i < maxWriters; i++)
        if (writerStatus[i].ownerThread.load() == thread)
            return i;
    return -1;
}

int WriterStatus::requireHeldBy(const Thread* thread) {
    int drive = heldBy(thread);
    if (drive < 0)
        throw new Exception("Internal error: Has no writer");
    return drive;
}

void WriterStatus::setReservedBy(const char* text) {
    std::lock_guard<std::mutex> guard(reservedByLock);
    reservedBy.assign(text);
}

String WriterStatus::getReservedBy() {
    std::lock_guard<std::mutex> guard(reservedByLock);
    return String(reservedBy);
}
