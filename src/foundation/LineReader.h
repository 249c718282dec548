#pragma once

#include <sys/types.h>

// Splits a child's output into lines. Line feed, carriage return and backspace
// end a line; a run of backspaces makes the next line continue over the erased
// characters, the way a terminal shows a tool's progress display.
class LineReader {
public:
    static constexpr int bufferSize = 4096;

    // The descriptor is not owned: Process closes it.
    explicit LineReader(int fd);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // True when a whole line is buffered, so readLine will not block.
    bool hasLine();
    // The next line (valid until the next call), or null at end of output. A positive
    // timeout throws "timeout" when no data came within that many seconds.
    const char* readLine(int timeout);
    // One read into the free part of the input buffer: the bytes read, 0 at the end of
    // the output (or with a full buffer), -1 on an error.
    ssize_t fill();
    // Before waiting for more output, let it gather for this many milliseconds: a tool
    // that prints many short lines then wakes its reader once per burst, not once per
    // line, and so loses less time to the reader. 0 (the default) waits at once.
    void setGatherMillis(int millis) { gatherMillis = millis; }

private:
    // Throws "timeout" when nothing becomes readable in time.
    void waitReadable(int timeout);
    void discard(int n);
    // The pause of setGatherMillis, taken only when nothing is readable yet.
    void gather();

    int lineLength = 0;
    int buffered = 0;
    bool endOfStream = false;
    int scanPosition = 0;
    int fd;
    int gatherMillis = 0;
    // The previous line ended on the last buffered byte: a line feed that arrives
    // first with the next read belongs to that terminator (CR LF split by a read).
    bool skipLineFeed = false;
    char input[bufferSize];
    char line[bufferSize + 1];
};
