/*
 * Holds a waiter until its ticket is far enough forward in a queue. Each round reports a changed
 * rank, asks whether the wait is still needed, sleeps in cancelTest, empties the event and reads
 * the rank again. The event is registered before the first rank is read, so a change in between
 * leaves it signalled.
 */
#include "writers/QueueWaiter.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "writers/Queue.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
// The waiter's event, registered with the queue for the time of the wait.
class QueueEvent {
public:
    // Non-blocking, so take returns at once when cancelTest ended without a signal.
    explicit QueueEvent(Queue* queue) : queue(queue), fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (fd < 0)
            throw new Exception("eventfd failed");
        queue->watch(fd);
    }
    QueueEvent(const QueueEvent&) = delete;
    QueueEvent& operator=(const QueueEvent&) = delete;
    ~QueueEvent() {
        // Unregistered before closing, or the queue could write to a descriptor number already
        // reused.
        queue->unwatch(fd);
        close(fd);
    }
    // Empties the counter, so that the next wait sleeps until the next change.
    void take() {
        uint64_t count = 0;
        ssize_t n = read(fd, &count, sizeof count);
        (void)n;
    }
    Queue* queue;
    int fd;
};
} // namespace

int QueueWaiter::waitForService(Queue* queue, int maxRank, int ticket,
                                const std::function<bool()>& neededNoMore) {
    theLog.log(2, emptyString.append("Server::waitForService ")->append(maxRank));
    QueueEvent event(queue);
    int rank = queue->getRank(ticket);
    // Differs from rank, so the first round sends a hint.
    int lastReported = rank + 1;
    int cancelled = 0;
    while (rank > maxRank) {
        if (rank != lastReported) {
            theLog.log(3, emptyString.append("Server::waitForService")
                              ->append(" until ")
                              ->append(maxRank + 1)
                              ->append(" now ")
                              ->append(rank + 1));
            // With maxRank 0 and rank 2 the hint is 2, while the log counts from one: until 1 now
            // 3.
            rankHint(rank - maxRank);
        }
        if (neededNoMore && neededNoMore()) {
            theLog.log(2, "Server::waitForService not needed any more");
            return notNeeded;
        }
        cancelled = cancelTest(event.fd);
        // Emptied before the rank is read; the other way round, a change between the two would be
        // swallowed.
        event.take();
        lastReported = rank;
        rank = queue->getRank(ticket);
        if (rank <= maxRank)
            break;
        if (cancelled != 0) {
            theLog.log(2, "Server::waitForService cancelled");
            return cancelled;
        }
    }
    // A cancel seen in the round that brought the turn still wins over it.
    if (cancelled != 0) {
        theLog.log(2, "Server::waitForService cancelled");
        return cancelled;
    }
    theLog.log(2, emptyString.append("Server::waitForService ")
                      ->append(rank)
                      ->append(" <= ")
                      ->append(maxRank));
    return 0;
}
