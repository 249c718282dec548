#pragma once

#include "foundation/String.h"
#include "foundation/StringBuffer.h"

// Unbuffered text writer on its own duplicate of a connection's descriptor, with a
// time-out for a peer that stops reading.
class PrintWriter {
public:
    static constexpr int defaultTimeoutMillis = 60000;

    explicit PrintWriter(int fd, int timeoutMillis = defaultTimeoutMillis);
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
};
