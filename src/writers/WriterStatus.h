#pragma once

#include "writers/MediumInfo.h"
#include "writers/WriterState.h"

#include <atomic>

class Server;
class Thread;

// The state of one drive. There is no lock: every field is written only by the
// thread that works with the drive (or at reservation, under the queue discipline)
// and the single-word fields are atomic, so the status pages may read them any time.
struct WriterStatus {
    static constexpr int maxWriters = 20;

    std::atomic<int> fifoPercent{100};         // buffer fill reported by the writing tool
    std::atomic<Server*> session{nullptr};     // the session that reserved the drive
    std::atomic<Thread*> ownerThread{nullptr}; // the thread that works with the drive
    std::atomic<int> state{writerIdle};
    std::atomic<int> percentDone{0};
    std::atomic<int> reservationExpiry{0}; // seconds since the epoch
    std::atomic<unsigned char> burnFree{1};
    MediumInfo medium;
    std::atomic<int> startTime{0}; // start of the current write, seconds

    // The drive that `thread` holds right now: the first entry it owns that is not
    // idle; -1 when it holds none (a job still waiting for its turn holds none).
    static int heldBy(const Thread* thread);
    // The thread's current writer: the first entry it owns, idle or not; -1 none.
    static int currentOf(const Thread* thread);
};

// The process-wide table of exactly 20 entries, indexed like the writer list. It
// exists for the whole life of the process.
extern WriterStatus* const writerStatus;
