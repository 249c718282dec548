#pragma once

#include "foundation/String.h"

#include <condition_variable>
#include <memory>
#include <mutex>

class Exception;

// The copies of one "burnSession", shared by its copy tasks: the session thread's on
// one drive and a worker thread's on each further drive. Each task holds its own
// drive and ticket; what they share is here, under one lock: the copies not yet
// started, the copies made, the first failure, and the tasks still running, which
// the session waits for on a condition.
class CopyJob {
public:
    explicit CopyJob(int asked);
    CopyJob(const CopyJob&) = delete;
    CopyJob& operator=(const CopyJob&) = delete;
    ~CopyJob();

    // Whether a task should go on waiting for a drive or a medium: copies are left
    // to start and no task has failed.
    bool wanted();
    // Takes one copy; called once the task's drive has a medium, so that a task that
    // never gets one loses no copy. False when none is left or the job has failed.
    bool take();
    // One copy written; returns the copies made so far.
    int made();
    // A task failed; the first failure is the job's (ownership passes). No task
    // takes a further copy from then on.
    void failed(Exception* e);

    // A task begins; and ends (wakes the session waiting in waitForTasks).
    void taskStarted();
    void taskEnded();
    // Waits until every started task has ended.
    void waitForTasks();

    // After the tasks: the job's outcome. Null when every asked-for copy was made;
    // otherwise the failure ("reservation timeout", ...), followed, when more than
    // one copy was asked for, by " (" + made + " of " + asked + " copies made)".
    // Ownership passes to the caller.
    Exception* outcome();

    int asked() const { return copiesAsked; }

private:
    const int copiesAsked;
    // Guards every field below; taken with no other lock held.
    std::mutex lock;
    std::condition_variable tasksChanged;
    int remaining;
    int copiesMade = 0;
    int running = 0;
    std::unique_ptr<Exception> failure;
};
