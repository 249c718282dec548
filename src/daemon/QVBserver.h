#pragma once

#include "foundation/Thread.h"

#include <atomic>
#include <string>

class Socket;

// The thread of one accepted connection: a peer that sends within the sniff wait
// (the item "sniffMilliseconds", 10 seconds) is a browser (HTTP, or HTTPS when it opens
// with a TLS handshake and the item "SSL" is on), a silent one is the client applet
// (command session).
//
// Two pools bound the threads that are no command session yet: the undecided ones
// (waiting for the first byte) and the browsers (a request being read or answered).
// A connection leaves its pool as soon as it is decided, answered or a session; beyond
// a pool a browser is answered "503" instead of being reset.
class QVBserver : public Thread {
public:
    // Takes ownership of the socket; the connection counts as undecided from here on.
    explicit QVBserver(Socket* socket);
    ~QVBserver() override;
    void run() override;

    // Closes the connection without the orderly drain, for a connection that is
    // refused: the accept loop must not wait for its peer.
    void closeAtOnce();
    // Connection threads that exist right now (started or about to be).
    static int liveConnections() { return live.load(); }
    static int undecidedConnections() { return undecided.load(); }
    static int browserConnections() { return browsers.load(); }
    // How many connections each pool holds: max(64, 4 × maxOpenConnections).
    static int poolLimit();
    // The whole answer sent to a browser beyond a pool.
    static std::string busyAnswer();

    // Time a browser has to send its whole request.
    static constexpr int requestMilliseconds = 30000;
    // How long closing an answered browser's connection may wait for the peer in all.
    static constexpr int answeredCloseMillis = 500;

private:
    // The first bytes, still unread, are the pseudo-method of the command protocol.
    bool entersCommandSession() const;
    // The first bytes, still unread, begin a TLS handshake (a browser asking for https).
    bool opensWithTlsHandshake() const;
    // Serves the browser's one request (or the session it turns into) on `peer`, the
    // connection itself or the SSL layer over it.
    void serveBrowser(Socket* peer);
    void leaveUndecided();
    void leaveBrowsers();

    Socket* socket;
    bool countedUndecided = true;
    bool countedBrowser = false;
    static inline std::atomic<int> live{0};
    static inline std::atomic<int> undecided{0};
    static inline std::atomic<int> browsers{0};
};
