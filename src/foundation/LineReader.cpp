/*
 * Collects raw output in input and cuts it into lines. fill appends bytes, hasLine moves
 * scanPosition on to the first terminator, and readLine copies what lies before it into line and
 * discards it from input. After backspaces lineLength stays above 0 if characters remain, so the
 * next call continues the same line; scanPosition likewise survives between calls, so bytes are
 * not scanned twice.
 */
#include "foundation/LineReader.h"

#include "foundation/Exception.h"
#include "foundation/FileIO.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr char lineFeed = 10;
constexpr char carriageReturn = 13;
constexpr char backspace = 8;

bool isTerminator(char c) {
    return c == lineFeed || c == carriageReturn || c == backspace;
}

long long nowMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
} // namespace

LineReader::LineReader(int descriptor) : fd(descriptor) {
    line[0] = 0;
}

void LineReader::discard(int n) {
    if (n <= 0)
        return;
    memmove(input, input + n, static_cast<size_t>(buffered - n));
    buffered -= n;
}

bool LineReader::hasLine() {
    if (skipLineFeed && buffered > 0) {
        skipLineFeed = false;
        if (input[0] == lineFeed) {
            discard(1);
            scanPosition = 0;
        }
    }
    while (scanPosition < buffered && !isTerminator(input[scanPosition]))
        scanPosition++;
    // A full buffer without a terminator counts as a line too; otherwise readLine would loop with
    // no room left to read into.
    return scanPosition < buffered || scanPosition == bufferSize;
}

ssize_t LineReader::fill() {
    // A read of length 0 would return 0 and be taken for the end of the stream, so a full buffer
    // returns before it.
    if (buffered == bufferSize)
        return 0;
    ssize_t n = readRetrying(fd, input + buffered, static_cast<size_t>(bufferSize - buffered));
    if (n == 0)
        endOfStream = true;
    else if (n > 0)
        buffered += static_cast<int>(n);
    return n;
}

// The end time is fixed once, so a poll interrupted by a signal waits only for the time that is
// left.
void LineReader::waitReadable(int timeout) {
    // poll rather than select: the server's descriptors may lie above FD_SETSIZE.
    long long deadline = nowMillis() + static_cast<long long>(timeout) * 1000;
    for (;;) {
        long long left = deadline - nowMillis();
        if (left < 0)
            left = 0;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc > 0)
            return;
        if (rc == 0)
            throw new Exception("timeout");
        if (errno != EINTR)
            return; // let read() report the problem
    }
}

void LineReader::gather() {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0)
        return;
    struct timespec pause = {gatherMillis / 1000, (gatherMillis % 1000) * 1000000L};
    // nanosleep stores the remaining time back into pause, so a signal does not lengthen the whole
    // pause.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

const char* LineReader::readLine(int timeout) {
    while (!hasLine() && !endOfStream) {
        if (gatherMillis > 0)
            gather();
        if (timeout > 0)
            waitReadable(timeout);
        fill();
    }
    // The loop ends with an empty buffer only at the end of the stream; leftover bytes without a
    // terminator are still delivered as a last line.
    if (buffered == 0)
        return nullptr;

    int i = scanPosition;
    // With 10 characters kept from before, room is 4086: a full buffer of 4096 bytes gives 4086
    // now and leaves 10, already scanned, for the next line.
    int room = bufferSize - lineLength;
    if (i > room) {
        // A backspace-continued line plus a further full input buffer would run past
        // the line buffer: what fits is delivered as a complete line, the rest of the
        // input starts the next one.
        memcpy(line + lineLength, input, static_cast<size_t>(room));
        line[bufferSize] = 0;
        lineLength = 0;
        discard(room);
        scanPosition = i - room;
        return line;
    }
    memcpy(line + lineLength, input, static_cast<size_t>(i));
    lineLength += i;
    line[lineLength] = 0;

    // The line is complete, so the next one starts empty. CR LF counts as one terminator: i steps
    // over both bytes.
    if (i == buffered || input[i] != backspace) {
        lineLength = 0;
        if (i < buffered) {
            if (i + 1 < buffered && input[i + 1] == lineFeed)
                i++;
            else if (i + 1 == buffered)
                skipLineFeed = true;
            i++;
        }
    } else {
        // Each backspace takes one kept character away: after "done 12%" and three of them
        // lineLength falls from 8 to 5, and a following "13%" gives "done 13%". The text returned
        // now stays whole, as its NUL was set before.
        while (i < buffered && input[i] == backspace) {
            if (lineLength > 0)
                lineLength--;
            i++;
        }
    }
    discard(i);
    scanPosition = 0;
    return line;
}
