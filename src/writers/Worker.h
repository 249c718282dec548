#pragma once

#include "foundation/Thread.h"
#include "protocol/Server.h"

class CopyJob;

// A thread that writes copies of a session on a drive of its own while the session
// thread writes on another. It owns itself once started (Thread); it counts as one
// task of the copy job from its creation, and tells the job when it has ended.
class Server::Worker : public Thread {
public:
    Worker(Server* session, CopyJob* job);
    void run() override;

private:
    Server* session;
    CopyJob* job;
};
