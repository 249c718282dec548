#pragma once

#include "config/WriterEntry.h"
#include "writers/MediumInfo.h"
#include "writers/WriterState.h"

#include "foundation/String.h"

#include <atomic>
#include <mutex>

class Server;
class Thread;

// The state of one drive. There is no lock: every field is written only by the
// thread that works with the drive (or at reservation, under the queue discipline)
// and the single-word fields are atomic, so the status pages may read them any time.
struct WriterStatus {

    std::atomic<int> fifoPercent{100};         // buffer fill reported by the writing tool
    std::atomic<Server*> session{nullptr};     // the session that reserved the drive
    std::atomic<Thread*> ownerThread{nullptr}; // the thread that works with the drive
    std::atomic<int> state{writerIdle};
    std::atomic<int> percentDone{0};
    std::atomic<int> reservationExpiry{0}; // seconds since the epoch
    std::atomic<unsigned char> burnFree{1};
    MediumInfo medium;
    std::atomic<int> startTime{0}; // start of the current write, seconds

    // Who reserved the drive, as the status lines show it ("extra@peer"). Kept in the
    // entry rather than read through `session`, because a session may end while
    // another thread shows the entry.
    void setReservedBy(const char* text);
    String getReservedBy();

private:
    // Guards reservedBy; taken with no other lock held.
    std::mutex reservedByLock;
    String reservedBy{""};
};

// The process-wide table of exactly 20 entries, indexed like the writer list. It
// exists for the whole life of the process.
extern WriterStatus* const writerStatus;
