/*
 * Hands the configured drives out to waiting jobs. A ticket enters the queue of each drive fast
 * enough for its medium type, and is later granted one drive at whose front it stands. It leaves
 * the other queues at that moment but stays in the granted drive's queue until release, which
 * keeps the jobs behind it waiting. Queue changes and the publishing of the lengths happen
 * together under the instance's lock, and changed() is called only after that lock is dropped.
 */
#include "writers/WriterQueues.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "writers/WriterStatus.h"

#include <cstring>
#include <string>

std::atomic<WriterQueues*> theWriterQueues{nullptr};

namespace {
// Kept outside the instance, so queued() works before the first instance exists (static storage
// starts at 0) and while one is being replaced.
std::atomic<int> queueLengths[maxWriters];
} // namespace

int WriterQueues::queued(int drive) {
    return drive >= 0 && drive < maxWriters ? queueLengths[drive].load() : 0;
}

void WriterQueues::publishLengths() {
    // Runs over the whole table, not just the configured drives: after a rebuild from 4 drives to
    // 2, entries 2 and 3 fall back to 0.
    for (int i = 0; i < maxWriters; i++)
        queueLengths[i].store(i < numOfQueues ? queues[static_cast<size_t>(i)]->size() : 0);
}

WriterQueues::WriterQueues() : numOfQueues(theConfig.writerCount) {
    for (int i = 0; i < numOfQueues; i++)
        queues.push_back(std::make_unique<Queue>());
    theLog.log(5, emptyString.append("numOfQueues = ")->append(numOfQueues));
    std::string list;
    for (int i = 0; i < numOfQueues; i++) {
        if (!list.empty())
            list += " ";
        list += theConfig.writers[i].dev.cString();
    }
    theLog.log(1, emptyString.append("CD-writer used: \"")->append(list.c_str())->append("\""));
    std::lock_guard<std::mutex> guard(lock);
    publishLengths();
}

bool WriterQueues::capable(int drive, const char* type, int speed) {
    return theConfig.writers[drive].speedFor(type) >= speed;
}

int WriterQueues::enqueueFor(int ticket, const char* mediumType, int speed, int leftOut) {
    const char* type = mediumType != nullptr && *mediumType != '\0' ? mediumType : "CD-R";
    // With 0 the comparison in capable() would also accept a drive whose speed for this type is 0.
    if (speed == 0)
        speed = 1;
    int joined = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < numOfQueues; i++) {
            if (i == leftOut || !capable(i, type, speed))
                continue;
            queues[static_cast<size_t>(i)]->enqueue(ticket);
            joined++;
        }
        // Remembered for claim(), which compares drive speeds for this type. A ticket that joined
        // no queue gets no entry, so the throw below leaves nothing to clean up.
        if (joined > 0)
            joinedFor[ticket] = type;
        publishLengths();
    }
    changed();
    if (joined == 0)
        throw unavailable(type, speed);
    return joined;
}

// Returns the exception instead of throwing it, so that WriterTicket::join can use it without an
// instance. It is thrown as a pointer, so handlers must catch Exception*.
Exception* WriterQueues::unavailable(const char* mediumType, int speed) {
    const char* type = mediumType != nullptr && *mediumType != '\0' ? mediumType : "CD-R";
    return new Exception(emptyString.append("No ")
                             ->append(speed == 0 ? 1 : speed)
                             ->append("x ")
                             ->append(type)
                             ->append(" writer available!"));
}

int WriterQueues::rankOf(int ticket) {
    std::lock_guard<std::mutex> guard(lock);
    int best = capacity;
    for (int i = 0; i < numOfQueues; i++) {
        int rank = queues[static_cast<size_t>(i)]->rankOf(ticket);
        theLog.logCategory("WriterQueues", "getRank queue = %d rank = %d", i, rank);
        if (rank < best)
            best = rank;
    }
    return best;
}

// Suppose ticket 7 is at the front of idle drives 0, 1 and 2 with speeds 8, 16 and 16 and last
// releases 0, 5 and 3. Drive 0 is taken first, 1 replaces it as faster, and 2 replaces 1 as
// equally fast but released earlier, so 2 is granted.
int WriterQueues::claim(int ticket) {
    int chosen = -1;
    int held = -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto joined = joinedFor.find(ticket);
        std::string type = joined != joinedFor.end() ? joined->second : "CD-R";
        auto speed = [&](int drive) { return theConfig.writers[drive].speedFor(type.c_str()); };
        for (int i = 0; i < numOfQueues; i++) {
            if (queues[static_cast<size_t>(i)]->rankOf(ticket) != 0)
                continue;
            // Standing at the front is not enough. A drive that is not idle is only noted, so that
            // the refusal below can name it.
            if (writerStatus[i].state.load() != writerIdle) {
                held = i;
                continue;
            }
            // A reader (negative ticket) is taken in drive order, as before.
            if (chosen < 0)
                chosen = i;
            else if (ticket > 0 &&
                     (speed(i) > speed(chosen) ||
                      (speed(i) == speed(chosen) && lastRelease[i] < lastRelease[chosen])))
                chosen = i;
        }
        if (joined != joinedFor.end())
            joinedFor.erase(joined);
        // Set under the same lock as the idle check above, so two claims cannot both take the
        // drive.
        if (chosen >= 0)
            writerStatus[chosen].state = writerReserved;
        // With chosen at -1 this empties all queues of the ticket: a claim that grants nothing
        // also gives up the place, so the caller should see rank 0 first.
        for (int i = 0; i < numOfQueues; i++)
            if (i != chosen)
                queues[static_cast<size_t>(i)]->remove(ticket);
        publishLengths();
    }
    changed();
    if (chosen >= 0)
        return chosen;
    if (held >= 0) {
        theLog.log(1, emptyString.append("Server::reserveDevice ")
                          ->append(ticket)
                          ->append(" ")
                          ->append(held)
                          ->append(": held by another job"));
        // The message counts drives from 1, the log line above from 0: index 0 is "writer 1" here.
        throw new Exception(
            emptyString.append("writer ")->append(held + 1)->append(" is held by another job"));
    }
    return -1;
}

void WriterQueues::remove(int ticket) {
    {
        std::lock_guard<std::mutex> guard(lock);
        joinedFor.erase(ticket);
        for (auto& queue : queues)
            queue->remove(ticket);
        publishLengths();
    }
    changed();
}

void WriterQueues::release(int drive, int ticket) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (drive >= 0 && drive < maxWriters) {
            writerStatus[drive].state = writerIdle;
            // Numbers start at 1, so 0 keeps meaning "never used" and wins the tie in claim().
            lastRelease[drive] = ++releases;
        }
        joinedFor.erase(ticket);
        for (auto& queue : queues)
            queue->remove(ticket);
        publishLengths();
    }
    changed();
}

int WriterQueues::countCapable(const char* mediumType, int speed) {
    int last = -1;
    return capableDrives(mediumType, speed, last);
}

int WriterQueues::onlyCapable(const char* mediumType, int speed) {
    int last = -1;
    return capableDrives(mediumType, speed, last) == 1 ? last : -1;
}

// Leaves `last` untouched when no drive qualifies, so callers set it to -1 beforehand.
int WriterQueues::capableDrives(const char* mediumType, int speed, int& last) {
    const char* type = mediumType != nullptr && *mediumType != '\0' ? mediumType : "CD-R";
    if (speed == 0)
        speed = 1;
    std::lock_guard<std::mutex> guard(lock);
    int count = 0;
    for (int i = 0; i < numOfQueues; i++) {
        if (capable(i, type, speed)) {
            count++;
            last = i;
        }
    }
    return count;
}

void WriterQueues::rebuild() {
    // The new instance is complete before it is published. A WriterTicket keeps the pointer it
    // loaded at creation, so none may live across this call. On the first call the exchange yields
    // null and the delete does nothing.
    auto* fresh = new WriterQueues();
    delete theWriterQueues.exchange(fresh);
}
