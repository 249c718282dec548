#pragma once

#include <vector>

// Byte reader on a descriptor with a mark that lets a reader look ahead and give
// the bytes back. It does not own the descriptor.
class FdReader {
public:
    static constexpr int defaultCapacity = 4096;

    explicit FdReader(int fd, int capacity = defaultCapacity);
    FdReader(const FdReader&) = delete;
    FdReader& operator=(const FdReader&) = delete;

    // Next byte (0 to 255), or -1 at the end of input or on a read error.
    int read();
    // Remembers the position; reset() can go back to it while at most readLimit
    // bytes have been read since.
    void mark(int readLimit);
    // Returns how many bytes were given back (0 without a valid mark).
    int reset();
    // True at once when bytes are buffered; otherwise whether the descriptor became
    // readable within the time (a failed wait also answers true).
    bool waitForInput(int milliseconds);

    int getFd() const { return fd; }

private:
    bool markValid() const { return markPos >= 0 && pos - markPos <= markLimit; }
    int refill();

    int fd;
    std::vector<unsigned char> buffer; // empty until the first read, then capacity bytes
    int capacity;
    int limit = 0;
    int pos = 0;
    int markPos = -1;
    int markLimit = 0;
};

// Wait for a descriptor, repeating interrupted waits for the time still left.
// 1 ready, 0 time-out, -1 the wait failed (errno tells why). Shared by the stream classes.
int waitReadable(int fd, int milliseconds);
int waitWritable(int fd, int milliseconds);
