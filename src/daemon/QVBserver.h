#pragma once

#include "foundation/Thread.h"

class Socket;

// The thread of one accepted connection: a peer that sends within 10 seconds
// is a browser (HTTP), a silent one is the client applet (command session).
class QVBserver : public Thread {
public:
    // Takes ownership of the socket.
    explicit QVBserver(Socket* socket) : socket(socket) {}
    ~QVBserver() override;
    void run() override;

    static constexpr int sniffMilliseconds = 10000;

private:
    Socket* socket;
};
