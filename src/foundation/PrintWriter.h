#pragma once

#include "foundation/String.h"
#include "foundation/StringBuffer.h"

class Socket;

// Unbuffered text writer on its own duplicate of a connection's descriptor, with a
// time-out for a peer that stops reading.
class PrintWriter {
public:
    static constexpr int defaultTimeoutMillis = 60000;
    // A layered connection (SSL) is written in pieces of this size, each once the
    // descriptor has room: about one record.
    static constexpr int layeredPieceBytes = 16384;

    explicit PrintWriter(int fd, int timeoutMillis = defaultTimeoutMillis);
    // Writes to the connection: on its descriptor when the socket writes there as it
    // is, else through the socket's own write (SSL), waiting for room as above.
    explicit PrintWriter(Socket* socket, int timeoutMillis = defaultTimeoutMillis);
    PrintWriter(const PrintWriter&) = delete;
    PrintWriter& operator=(const PrintWriter&) = delete;
    ~PrintWriter();

    // Throws "timeout" when the descriptor stays unwritable for the whole time-out;
    // a failing write is logged and ends the operation.
    void write(const char* data, int offset, int length);
    void print(const char* text);
    void print(const String& text);
    void print(const StringBuffer& text);
    void flush() {}
    void close();

    int getFd() const { return fd; }

private:
    int fd;
    int timeoutMillis;
    Socket* layered = nullptr; // set when the bytes go through the socket's write
};
