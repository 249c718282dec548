#pragma once

#include <mutex>
#include <vector>

// Tickets waiting in order of arrival; the rank of a ticket is its index. Used
// for the sessions waiting for a spool slot and, in `WriterQueues`, for the jobs
// waiting for a drive.
class Queue {
public:
    static constexpr int capacity = 1000;

    Queue() = default;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    virtual ~Queue() = default;

    // Appends; throws "too many users at the same time" when the queue is full.
    virtual void enqueue(int ticket);
    // Index of the first entry equal to the ticket, `capacity` when absent.
    virtual int rankOf(int ticket);
    // Deletes the first equal entry and closes the gap; nothing when absent.
    virtual void remove(int ticket);

    // The rank a waiting session asks for; a subclass answers through rankOf.
    int getRank(int ticket) { return rankOf(ticket); }
    // The tickets in the queue, the one at the front included.
    int size();

    // Waiting is event-driven: a waiter registers an event descriptor (an eventfd),
    // which is signalled at every change of the queue (a ticket joins, leaves or is
    // granted a drive), and sleeps on it instead of polling.
    void watch(int eventFd);
    void unwatch(int eventFd);

protected:
    // Signals every registered waiter; called with no queue lock held.
    void changed();

private:
    // Guards watchers. Taken with no other lock held, or after the WriterQueues lock.
    std::mutex watchLock;
    std::vector<int> watchers;
    // Guards entries and count. Taken after the WriterQueues lock when both are held.
    std::mutex lock;
    int entries[capacity] = {};
    int count = 0;
};
