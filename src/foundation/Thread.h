#pragma once

#include <pthread.h>

// A detached thread that owns itself once started: it runs `run` and then
// deletes itself. Every thread has a number that the log shows.
class Thread {
public:
    Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();
    virtual void run() {}

    // Starts the detached thread; 0 on success. From then on the thread owns the object.
    int start();

    int getThreadNumber() const { return threadNumber; }
    pthread_t getThreadId() const { return threadId; }

    // The calling thread's object; the main thread record on the main thread.
    static Thread* currentThread();
    // The calling thread's number; async-signal-safe (0 on a thread started elsewhere).
    static int currentNumber();
    // In the child after the daemon's fork: the main thread record takes the new pid.
    static void afterFork(int pid);
    static Thread* getMainThread();
    static int count();

private:
    static void* startRoutine(void* self);

    pthread_t threadId;
    int threadNumber;
};
