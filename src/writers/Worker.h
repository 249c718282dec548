#pragma once

#include "foundation/Thread.h"
#include "protocol/Server.h"

// A thread that writes copies of a session on a drive of its own while the session
// thread writes on another. It owns itself once started (Thread) and tells the
// session through the job's done flag that it has finished.
class Server::Worker : public Thread {
public:
    Worker(Server* session, int ticket) : session(session), ticket(ticket) {}
    void run() override;

private:
    Server* session;
    int ticket;
};
