#pragma once

#include <functional>

class Queue;

// Whoever waits for its turn in a `Queue`: the ticket it queues under, a hint of
// its rank while it waits, and a test whether its user gave up. The command
// session is one; the spool store and the drive queues wait through this, so
// they need not know the session.
class QueueWaiter {
public:
    // The answer of waitForService when `neededNoMore` said so.
    static constexpr int notNeeded = -1;

    // Waits until the ticket's rank in the queue is at most maxRank, telling the
    // waiter its rank as it changes; the non-zero cancel code when the waiter
    // cancelled (the log texts name the command session, the one waiter there is),
    // `notNeeded` when `neededNoMore` (asked after every change) answered true. The
    // wait sleeps until the queue changes, so a waiter moves up at once.
    int waitForService(Queue* queue, int maxRank, int ticket,
                       const std::function<bool()>& neededNoMore = nullptr);

    // The ticket this waiter takes in a queue.
    virtual int queueTicket() const = 0;

protected:
    QueueWaiter() = default;
    QueueWaiter(const QueueWaiter&) = delete;
    QueueWaiter& operator=(const QueueWaiter&) = delete;
    ~QueueWaiter() = default;

    // `ahead` tickets are still ahead of the waiter.
    virtual void rankHint(int ahead) = 0;
    // Waits up to a second for the waiter to cancel or for `wakeFd` (an eventfd the
    // queue signals at every change) to become readable; the cancel code, else 0.
    virtual int cancelTest(int wakeFd) = 0;
};
