#pragma once

class WriterQueues;

// A job's place in the writer queues and, once granted, its drive. Every way out of
// the job (success, exception, a client gone) passes the destructor, which sets the
// drive idle and takes the ticket out of every queue, so that neither a reserved
// drive nor a ticket outlives its job.
class WriterTicket {
public:
    // No queue joined yet; the job calls `join` next.
    explicit WriterTicket(int ticket);
    WriterTicket(const WriterTicket&) = delete;
    WriterTicket& operator=(const WriterTicket&) = delete;
    ~WriterTicket();

    // Joins the queue of every drive able to write `mediumType` at `speed`, drive
    // `leftOut` excepted (WriterQueues::enqueueFor and its errors).
    void join(const char* mediumType, int speed, int leftOut = -1);
    // The drive the queues granted; from now on it is released with the ticket.
    void granted(int drive);
    // Drive idle, ticket out of every queue; the second call does nothing.
    void release();

    int number() const { return ticket; }
    int drive() const { return grantedDrive; }
    WriterQueues* queues() const { return writerQueues; }

private:
    int ticket;
    int grantedDrive = -1;
    bool released = false;
    WriterQueues* writerQueues;
};
