#pragma once

#include <chrono>
#include <memory>
#include <vector>

// Buffered reader of lines and bytes. It does not own the descriptor. Subclasses
// change where the bytes come from by overriding fill().
class InputStream {
public:
    static constexpr int defaultCapacity = 16384;

    explicit InputStream(int fd, int capacity = defaultCapacity);
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    virtual ~InputStream();

    // Next byte (0 to 255), or -1 at the end of input. A broken SSL connection
    // counts as the end; other failures of fill() are passed on.
    int read();
    // Up to n bytes: what is buffered, or else what one fill() brings. 0 or less at the end.
    // A request of at least the buffer's size finding the buffer empty is read
    // straight into `data` when the stream can (bulk uploads then cost one read and
    // no copy per piece).
    int read(char* data, int n);
    // Moves up to n bytes into the pipe `pipeFd`, which must have room for n: the
    // buffered bytes first, else what one splice(2) brings from the descriptor (a
    // descriptor that cannot splice is read through the buffer). 0 or less at the end.
    int spliceInto(int pipeFd, int n);
    // True when spliceInto moves the bytes in the kernel, without a copy through user
    // space: the stream reads its descriptor itself.
    bool splices() const { return readsDescriptor(); }
    // Gives back the byte that the last read() returned, so that the next reader
    // sees it again; valid only directly after that read().
    void unread() {
        if (pos > 0)
            pos--;
    }
    // Skips n bytes (fewer at the end of input); returns how many were skipped.
    long long skip(long long n);
    // A line without its "\n", at most size - 1 bytes, NUL-terminated. Null when the
    // input ends before the first byte.
    char* readLine(char* line, int size);
    // True at once when bytes are buffered; otherwise whether the descriptor became
    // readable within the time (a failed wait also answers true).
    virtual bool waitForInput(int milliseconds);
    int available() const { return limit - pos; }
    // Bytes must arrive within the time from now: past it the stream reads as ended
    // (a peer that sends a request byte by byte must not hold a thread for ever).
    // 0 or less removes the limit.
    void setDeadline(int milliseconds);
    // Every read that has to wait for the peer must see bytes within this time
    // (0 or less: no limit); a peer silent for longer reads as ended from then on. A
    // command session sets its idle limit here, so that a client that stops in the
    // middle of a line or of an upload does not hold its connection for ever.
    virtual void setSilenceLimit(int milliseconds) {
        silenceMillis = milliseconds > 0 ? milliseconds : 0;
    }
    // True when the input ended because the deadline or the silence limit passed.
    bool deadlinePassed() const { return timedOut; }

    int getFd() const { return fd; }

protected:
    // Adds bytes after `limit` and returns their number, 0 or less at the end.
    virtual int fill();
    // Reads up to n bytes into `data`, bypassing the buffer; 0 or less at the end.
    virtual int readInto(char* data, int n);
    // fill() (or, with `data`, readInto) with the deadline and the end-of-input rule
    // of the readers applied.
    int fillChecked(char* data = nullptr, int n = 0);
    // True when fill() is a plain read of the descriptor, so that a large read may
    // bypass the buffer; subclasses that bring bytes from elsewhere say false.
    virtual bool readsDescriptor() const { return fd >= 0; }
    // True when readInto may serve large reads.
    virtual bool readsDirectly() const { return readsDescriptor(); }
    // Whether bytes for the next fill() arrive within the time, whatever is buffered
    // (a failed wait answers true); subclasses add bytes they hold elsewhere.
    virtual bool arrivesWithin(int milliseconds);

    int fd;
    int capacity;
    std::unique_ptr<char[]> buffer; // capacity bytes
    int pos = 0;
    int limit = 0;

private:
    // False when the deadline has passed or passes before bytes arrive.
    bool withinDeadline();

    bool hasDeadline = false;
    bool timedOut = false;
    int silenceMillis = 0;
    std::chrono::steady_clock::time_point deadline;
};
