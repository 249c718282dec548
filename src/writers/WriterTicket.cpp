#include "writers/WriterTicket.h"
#include "foundation/Exception.h"
#include "writers/WriterQueues.h"
#include "writers/WriterStatus.h"

WriterTicket::WriterTicket(int number) : ticket(number), writerQueues(theWriterQueues.load()) {}

WriterTicket::~WriterTicket() {
    release();
}

void WriterTicket::join(const char* mediumType, int speed, int leftOut) {
    // Without a usable writer list (a configuration in its error state) no drive can do it.
    if (writerQueues == nullptr)
        throw WriterQueues::unavailable(mediumType, speed);
    writerQueues->enqueueFor(ticket, mediumType, speed, leftOut);
}

void WriterTicket::granted(int drive) {
    grantedDrive = drive;
}

void WriterTicket::release() {
    if (released)
        return;
    released = true;
    if (grantedDrive >= 0)
        writerStatus[grantedDrive].state = writerIdle;
    if (writerQueues != nullptr)
        writerQueues->remove(ticket);
}
