/*
 * Keeps tickets in a fixed array in order of arrival and wakes waiters through their event
 * descriptors. Enqueue and remove edit the array under one lock, release it, then signal under the
 * other. The signal carries no position, so a woken waiter has to ask for its rank again.
 */
#include "writers/Queue.h"

#include "foundation/Exception.h"

#include <algorithm>
#include <cstdint>
#include <unistd.h>

void Queue::enqueue(int ticket) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (count >= capacity)
            throw new Exception("too many users at the same time");
        entries[count++] = ticket;
    }
    changed();
}

int Queue::rankOf(int ticket) {
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < count; i++)
        if (entries[i] == ticket)
            return i;
    // Larger than any real index, so an absent ticket ranks behind every queued one.
    return capacity;
}

void Queue::remove(int ticket) {
    {
        std::lock_guard<std::mutex> guard(lock);
        int i = 0;
        while (i < count && entries[i] != ticket)
            i++;
        if (i == count)
            return;
        // With 7, 8, 9 queued, removing 8 moves 9 from rank 2 to 1.
        for (int j = i + 1; j < count; j++)
            entries[j - 1] = entries[j];
        count--;
    }
    changed();
}

int Queue::size() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
}

void Queue::watch(int eventFd) {
    std::lock_guard<std::mutex> guard(watchLock);
    watchers.push_back(eventFd);
}

void Queue::unwatch(int eventFd) {
    std::lock_guard<std::mutex> guard(watchLock);
    watchers.erase(std::remove(watchers.begin(), watchers.end(), eventFd), watchers.end());
}

void Queue::changed() {
    std::lock_guard<std::mutex> guard(watchLock);
    const uint64_t one = 1;
    for (int fd : watchers) {
        // A full counter is signalled already; nothing is lost when the write fails.
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;
    }
}
