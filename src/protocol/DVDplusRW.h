#pragma once

#include "protocol/Server.h"

// The session with DVD recording: DVD media types and the DVD procedures.
class DVDplusRW : public Server {
public:
    explicit DVDplusRW(Socket* socket) : Server(socket) {}
};
