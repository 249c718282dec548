/*
 * Hands copies out to competing tasks and gathers how they ended. A task claims a copy with take
 * and reports it with made; the first failure makes both wanted and take answer false. Once
 * running is back to zero, outcome turns the counters and the failure into one result.
 */
#include "writers/CopyJob.h"

#include "foundation/Exception.h"

CopyJob::CopyJob(int asked) : copiesAsked(asked), remaining(asked) {}

CopyJob::~CopyJob() = default;

bool CopyJob::wanted() {
    std::lock_guard<std::mutex> guard(lock);
    return remaining > 0 && failure == nullptr;
}

bool CopyJob::take() {
    std::lock_guard<std::mutex> guard(lock);
    if (remaining <= 0 || failure != nullptr)
        return false;
    // Counted down at the claim, not after the write, so two tasks cannot start the same copy.
    remaining--;
    return true;
}

int CopyJob::made() {
    std::lock_guard<std::mutex> guard(lock);
    return ++copiesMade;
}

void CopyJob::failed(Exception* e) {
    std::unique_ptr<Exception> owned(e);
    std::lock_guard<std::mutex> guard(lock);
    if (failure == nullptr)
        failure = std::move(owned);
}

void CopyJob::taskStarted() {
    std::lock_guard<std::mutex> guard(lock);
    running++;
}

void CopyJob::taskEnded() {
    std::lock_guard<std::mutex> guard(lock);
    running--;
    // Notified under the lock, so the waiter cannot return and destroy the job during this call.
    tasksChanged.notify_all();
}

void CopyJob::waitForTasks() {
    std::unique_lock<std::mutex> guard(lock);
    tasksChanged.wait(guard, [this] { return running == 0; });
}

Exception* CopyJob::outcome() {
    std::lock_guard<std::mutex> guard(lock);
    // A failure counts even when all copies were made.
    if (copiesMade >= copiesAsked && failure == nullptr)
        return nullptr;
    String text(failure != nullptr ? failure->getMessage().cString() : "copies missing");
    // With 3 asked, 1 made and no failure: "copies missing (1 of 3 copies made)".
    if (copiesAsked > 1)
        text.assign(String(emptyString.append(&text)
                               ->append(" (")
                               ->append(copiesMade)
                               ->append(" of ")
                               ->append(copiesAsked)
                               ->append(" copies made)")));
    return new Exception("%s", text.cString());
}
