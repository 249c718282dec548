#include "config/ServerStateLock.h"

#include <mutex>
#include <shared_mutex>

namespace {
// Guards the state that a reload replaces (see the header); readers share it.
std::shared_mutex stateMutex;
// How many Reader holds this thread has open; only the outermost one locks.
thread_local int readDepth = 0;
} // namespace

ServerStateLock::Reader::Reader() {
    if (readDepth++ == 0)
        stateMutex.lock_shared();
}

ServerStateLock::Reader::~Reader() {
    if (--readDepth == 0)
        stateMutex.unlock_shared();
}

ServerStateLock::Pause::Pause() : depth(readDepth) {
    if (depth > 0) {
        readDepth = 0;
        stateMutex.unlock_shared();
    }
}

ServerStateLock::Pause::~Pause() {
    if (depth > 0) {
        stateMutex.lock_shared();
        readDepth = depth;
    }
}

void ServerStateLock::exclusive(const std::function<void()>& work) {
    Pause pause;
    std::unique_lock<std::shared_mutex> guard(stateMutex);
    work();
}
