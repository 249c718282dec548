#pragma once

// The way from a writing tool's input to the medium: the tool's fifo and the drive's own
// buffer, in front of a medium written at a steady rate. The tool fills both before the
// drive starts; a feed faster than the medium keeps them full and is held back, a slower
// one drains first the fifo and then the drive's buffer. A drive whose buffer runs empty
// has a buffer underrun, which spoils the write, unless BURN-Free lets it stop until
// data comes again.
class DriveBuffer {
public:
    // `bytesPerSecond` 0: no pacing; the buffers then always count as full.
    DriveBuffer(long long bytesPerSecond, long long fifoBytes, long long bufferBytes,
                bool burnFree);

    // `bytes` more came from the input (or were made by the tool, as padding). Waits while
    // the buffers are full. False when the drive's buffer had run empty before they came
    // and there is no BURN-Free: the write has failed.
    bool arrived(long long bytes);
    // The track's input has ended: waits until the drive has written `bytes` more of
    // what the buffers hold, or all of it. False once they are empty; the next track then
    // fills them again before the drive starts.
    bool drainStep(long long bytes);
    // Bytes of this track that are on the medium (received ones still in the buffers are
    // not).
    long long onMedium() const;

    // Before the drive starts the tool is still filling: the figures then read full, as
    // the tool shows no track line before its buffer is ready.
    int fifoPercent() const { return started ? percent(fifoLevel(level), fifoSize) : 100; }
    int bufferPercent() const { return started ? percent(bufferLevel(level), bufferSize) : 100; }
    int minFifoPercent() const { return minFifo; }
    int minBufferPercent() const { return minBuffer; }
    long long fifoTimesEmpty() const { return fifoEmpty; }
    long long fifoTimesFull() const { return fifoFull; }
    // Stops of the drive that BURN-Free made instead of underruns.
    long long burnFreePauses() const { return pauses; }

private:
    long long fifoLevel(long long bytes) const {
        return bytes > bufferSize ? bytes - bufferSize : 0;
    }
    long long bufferLevel(long long bytes) const { return bytes < bufferSize ? bytes : bufferSize; }
    static int percent(long long part, long long whole);
    // Bytes the drive has written by now since it started.
    double consumed() const;
    void note(long long bytes);

    long long rate;
    long long fifoSize;
    long long bufferSize;
    bool burnFree;
    bool started = false;
    double startTime = 0; // moves on by the time the drive stood still (BURN-Free)
    long long received = 0;
    long long level = 0; // bytes in fifo and buffer after the last arrival
    int minFifo = 100;
    int minBuffer = 100;
    long long fifoEmpty = 0;
    long long fifoFull = 0;
    long long pauses = 0;
    bool fifoWasEmpty = false;
};
