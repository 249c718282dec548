#pragma once

#include "foundation/FdReader.h"
#include "foundation/InputStream.h"
#include "foundation/String.h"

#include <sys/types.h>

// One accepted connection. It owns the descriptor and both readers; destroying it
// closes the connection in order, so that the peer gets everything sent before.
class Socket {
public:
    explicit Socket(int fd);
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    virtual ~Socket();

    // Writes until all bytes are out; stops at an error. Returns the bytes written.
    virtual int write(const char* data, int length);
    // True when write() puts the bytes on the descriptor as they are, so that a writer
    // of its own (PrintWriter) may write there too; false for a layer such as SSL.
    virtual bool writesDescriptor() const { return true; }
    // The peer's dotted address, "unknown" when it cannot be told.
    const String& peerName();

    int getFd() const { return fd; }
    InputStream* getInputStream() const { return in; }
    FdReader* getPeek() const { return peek; }

    // Hands the descriptor to a new owner (a socket that wraps this connection);
    // this object then leaves it open, and its readers must no longer be used.
    int releaseFd();

    // send() that never raises SIGPIPE; non-sockets (pipes in tests) fall back to write().
    static ssize_t sendBytes(int fd, const char* data, size_t length, bool dontWait);

    // How long the closing drain waits for the peer's next data (tests shorten it).
    static void setClosePauseMillis(int milliseconds);
    // Bounds the closing drain of this connection to this many milliseconds in all (an
    // answered browser: what it still sends is not waited for long).
    void setCloseBudgetMillis(int milliseconds) { closeBudgetMillis = milliseconds; }

protected:
    // A subclass that reads through another layer puts its own stream in place.
    void replaceInputStream(InputStream* stream);

    int fd;
    FdReader* peek;
    InputStream* in;
    String peer{"unknown"};

private:
    bool peerQueried = false;
    int closeBudgetMillis = -1; // -1: each read of the drain waits the close pause
};
