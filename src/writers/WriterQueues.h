#pragma once

#include "writers/Queue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class Exception;

// The queues of all configured drives: a job takes one ticket, waits in the queue of
// every drive able to do it, and is granted the first drive at whose front it stands.
class WriterQueues : public Queue {
public:
    // One queue per drive of the writer list as it is now.
    WriterQueues();

    // Joins the queue of every drive whose speed for exactly `mediumType` ("CD-R" when
    // empty) is at least `speed` (1 when 0), except drive `leftOut`; returns their
    // number. None: throws "No " + speed + "x " + type + " writer available!".
    int enqueueFor(int ticket, const char* mediumType, int speed, int leftOut = -1);
    // The best rank over all queues (`capacity` when absent everywhere).
    int rankOf(int ticket) override;
    // The lowest-index drive whose queue front holds the ticket keeps it; every other
    // queue lets it go. The drive index, or -1.
    int claim(int ticket);
    // Removes the ticket from every queue.
    void remove(int ticket) override;
    // How many drives could do a job of that medium type and speed.
    int countCapable(const char* mediumType, int speed);
    // The drive when exactly one could do it, else -1.
    int onlyCapable(const char* mediumType, int speed);
    int getNumOfQueues() const { return numOfQueues; }
    // "No " + speed + "x " + type + " writer available!" (same defaults as enqueueFor).
    static Exception* unavailable(const char* mediumType, int speed);

    // Replaces the global instance by one for the current writer list. Runs while no
    // client session exists, so nobody holds the old one.
    static void rebuild();

    // The tickets in drive `drive`'s queue as of the last change (the one holding the
    // drive included). Readable from any thread at any time, a rebuild included,
    // because it does not touch the instance.
    static int queued(int drive);

private:
    static bool capable(int drive, const char* type, int speed);
    // The number of drives able to do it; `last` is the highest of them.
    int capableDrives(const char* mediumType, int speed, int& last);
    // Copies the queue lengths for `queued`; called with `lock` held.
    void publishLengths();

    // Guards the use of `queues`; taken before the lock of any single queue.
    std::mutex lock;
    std::vector<std::unique_ptr<Queue>> queues;
    int numOfQueues = 0;
};

// The one instance, rebuilt by the server-wide initialisation; null until the
// configuration has been loaded without an error.
extern std::atomic<WriterQueues*> theWriterQueues;
