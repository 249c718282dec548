#include "writers/Queue.h"

#include "foundation/Exception.h"

void Queue::enqueue(int ticket) {
    std::lock_guard<std::mutex> guard(lock);
    if (count >= capacity)
        throw new Exception("too many users at the same time");
    entries[count++] = ticket;
}

int Queue::rankOf(int ticket) {
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < count; i++)
        if (entries[i] == ticket)
            return i;
    return capacity;
}

void Queue::remove(int ticket) {
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < count; i++) {
        if (entries[i] == ticket) {
            for (int j = i + 1; j < count; j++)
                entries[j - 1] = entries[j];
            count--;
            return;
        }
    }
}

int Queue::size() {
    std::lock_guard<std::mutex> guard(lock);
    return count;
}
