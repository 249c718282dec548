#pragma once

#include "foundation/Thread.h"

#include <atomic>

class Socket;

// The thread of one accepted connection: a peer that sends within the sniff wait
// (the item "sniffMilliseconds", 10 seconds) is a browser (HTTP), a silent one is the
// client applet (command session).
class QVBserver : public Thread {
public:
    // Takes ownership of the socket.
    explicit QVBserver(Socket* socket);
    ~QVBserver() override;
    void run() override;

    // Closes the connection without the orderly drain, for a connection that is
    // refused: the accept loop must not wait for its peer.
    void closeAtOnce();
    // Connection threads that exist right now (started or about to be).
    static int liveConnections() { return live.load(); }

    // Time a browser has to send its whole request.
    static constexpr int requestMilliseconds = 30000;

private:
    Socket* socket;
    static inline std::atomic<int> live{0};
};
