/*
 * Ties a job's stay in the writer queues to the life of an object: a number is drawn at creation,
 * join enters the queues, granted records the drive, and release, at the latest from the
 * destructor, gives back what is left.
 */
#include "writers/WriterTicket.h"
#include "foundation/Exception.h"
#include "writers/WriterQueues.h"
#include "writers/WriterStatus.h"

#include <atomic>

namespace {
std::atomic<int> lastTicket{0};
} // namespace

int WriterTicket::fresh() {
    return ++lastTicket;
}

WriterTicket::WriterTicket() : WriterTicket(fresh()) {}

// The instance is loaded once, so join and release act on the same queues.
WriterTicket::WriterTicket(int number) : ticket(number), writerQueues(theWriterQueues.load()) {}

// Writer ticket 7 gives reader ticket -7; claim() goes by that sign.
WriterTicket WriterTicket::readerFor(const WriterTicket& writer) {
    return WriterTicket(-writer.ticket);
}

WriterTicket::~WriterTicket() {
    release();
}

void WriterTicket::join(const char* mediumType, int speed, int leftOut) {
    // Without a usable writer list (a configuration in its error state) no drive can do it.
    if (writerQueues == nullptr)
        throw WriterQueues::unavailable(mediumType, speed);
    writerQueues->enqueueFor(ticket, mediumType, speed, leftOut);
}

HeldDrive& WriterTicket::granted(int drive) {
    held.emplace(drive);
    return *held;
}

void WriterTicket::release() {
    if (released)
        return;
    released = true;
    if (held)
        writerQueues->release(held->index(), ticket);
    else if (writerQueues != nullptr)
        writerQueues->remove(ticket);
}
