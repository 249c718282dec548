#pragma once

#include "writers/HeldDrive.h"

#include <optional>

class WriterQueues;

// A job's place in the writer queues and, once granted, its drive. Every way out of
// the job (success, exception, a client gone) passes the destructor, which sets the
// drive idle and takes the ticket out of every queue, so that neither a reserved
// drive nor a ticket outlives its job.
class WriterTicket {
public:
    // A ticket no other job of this daemon's life carries (see fresh); no queue
    // joined yet, the job calls `join` next.
    WriterTicket();
    // A reader's ticket: the negated number of the job's writer ticket, so that the
    // messages can tell a reader's wait from a writer's.
    static WriterTicket readerFor(const WriterTicket& writer);
    WriterTicket(const WriterTicket&) = delete;
    WriterTicket& operator=(const WriterTicket&) = delete;
    ~WriterTicket();

    // The next ticket number: 1, 2, 3, ... for the life of the process, whatever the
    // session numbers, so that two jobs (a copy task and another session's job
    // among them) never stand in the queues under the same number.
    static int fresh();

    // Joins the queue of every drive able to write `mediumType` at `speed`, drive
    // `leftOut` excepted (WriterQueues::enqueueFor and its errors).
    void join(const char* mediumType, int speed, int leftOut = -1);
    // The drive the queues granted; from now on it is released with the ticket.
    HeldDrive& granted(int drive);
    // Drive idle, ticket out of every queue; the second call does nothing.
    void release();

    int number() const { return ticket; }
    int drive() const { return held ? held->index() : -1; }
    // The drive this ticket holds; null before the grant.
    HeldDrive* heldDrive() { return held ? &*held : nullptr; }
    WriterQueues* queues() const { return writerQueues; }

private:
    explicit WriterTicket(int number);

    int ticket;
    std::optional<HeldDrive> held;
    bool released = false;
    WriterQueues* writerQueues;
};
