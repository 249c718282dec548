#pragma once

#include <functional>

// The server-wide state that a reload replaces — the configuration items, the writer
// list, the spool store, the queues — is used without further locks by the client
// sessions, because a reload only runs while none exists. Web requests are not
// sessions: each one holds a reader while it reads that state, and the reload holds
// it exclusively.
//
// Order: taken after the web editor lock and before any lock of the configuration,
// the store or the queues.
class ServerStateLock {
public:
    // A scoped read hold; several may nest on one thread.
    class Reader {
    public:
        Reader();
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
    };

    // Lets go of this thread's read holds for its lifetime, so that the thread may
    // wait for a lock that is taken before this one (the editor lock).
    class Pause {
    public:
        Pause();
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

    private:
        int depth;
    };

    // Runs `work` with the state held exclusively. A thread that holds it for
    // reading lets go meanwhile (a page that asks for a reload runs it itself) and
    // holds it again afterwards.
    static void exclusive(const std::function<void()>& work);
};
