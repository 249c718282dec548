#pragma once

#include "config/WriterEntry.h"
#include "writers/Queue.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
    // Grants the ticket a drive at whose queue front it stands, marks the drive
    // reserved and lets every other queue go. Among several such drives the fastest
    // for the ticket's medium type is chosen (its configured speed, as `enqueueFor`
    // was given the type): a CD job goes to the CD writer rather than to a DVD writer
    // that writes CDs slowly, and so finds the disc it may append to. Among drives
    // equally fast the one idle for the longest time wins (least recently used;
    // drives never used yet first, in index order): a drive that has just finished
    // may still be ejecting or hold the last user's disc, while one that has waited
    // is ready. The reader of a master copy (a negative ticket) is taken in drive
    // order. The drive index, or -1 when the ticket stands at no queue front. A drive
    // at whose front it stands that another job still holds is never granted: when no
    // other is free the reservation is refused ("writer N is held by another job").
    int claim(int ticket);
    // Removes the ticket from every queue.
    void remove(int ticket) override;
    // The end of a job on `drive`: the drive becomes idle and the ticket leaves every
    // queue in one step, so that the job behind it finds the drive free at once.
    void release(int drive, int ticket);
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

    // Guards the use of `queues`, `releases`, `lastRelease` and `joinedFor`, and the
    // change of a drive's state between idle and reserved; taken before the lock of any
    // single queue and before the watchers' lock.
    std::mutex lock;
    std::vector<std::unique_ptr<Queue>> queues;
    int numOfQueues = 0;
    // Releases so far, and for each drive the number of its last release (0 never).
    long long releases = 0;
    long long lastRelease[maxWriters] = {};
    // The medium type each waiting ticket joined for, until it is granted or leaves.
    std::map<int, std::string> joinedFor;
};

// The one instance, rebuilt by the server-wide initialisation; null until the
// configuration has been loaded without an error.
extern std::atomic<WriterQueues*> theWriterQueues;
