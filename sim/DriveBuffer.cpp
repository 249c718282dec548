/*
 * Models, against the clock, how many bytes sit between a writing tool and a medium that takes
 * them at a fixed rate. No queue is kept: the backlog is `received` minus consumed(), which is
 * elapsed time times the rate, so a stop of the drive is expressed by moving `startTime`. A track
 * calls arrived() for its input and then drainStep() until that returns false, which resets the
 * count for the next track.
 */
#include "DriveBuffer.h"

#include "Util.h"

DriveBuffer::DriveBuffer(long long bytesPerSecond, long long fifoBytes, long long bufferBytes,
                         bool burnFree)
    : rate(bytesPerSecond), fifoSize(fifoBytes > 0 ? fifoBytes : 1),
      bufferSize(bufferBytes > 0 ? bufferBytes : 1), burnFree(burnFree) {}

int DriveBuffer::percent(long long part, long long whole) {
    return static_cast<int>(part * 100 / whole);
}

double DriveBuffer::consumed() const {
    return (now() - startTime) * static_cast<double>(rate);
}

void DriveBuffer::note(long long bytes) {
    int fifo = percent(fifoLevel(bytes), fifoSize);
    int buffer = percent(bufferLevel(bytes), bufferSize);
    minFifo = fifo < minFifo ? fifo : minFifo;
    minBuffer = buffer < minBuffer ? buffer : minBuffer;
    // The fifo is empty once the backlog fits into the drive's buffer. Only the change to empty is
    // counted, so a long dry spell counts once.
    bool empty = fifoLevel(bytes) == 0;
    if (empty && !fifoWasEmpty)
        fifoEmpty++;
    fifoWasEmpty = empty;
}

bool DriveBuffer::arrived(long long bytes) {
    if (rate <= 0) {
        received += bytes;
        return true;
    }
    const long long capacity = fifoSize + bufferSize;
    if (!started) {
        // The tool fills its fifo and the drive's buffer before the drive starts.
        received += bytes;
        level = received;
        if (received >= capacity) {
            started = true;
            startTime = now();
            fifoFull++;
        }
        return true;
    }
    // What is left of what came before, now that these bytes are here.
    double left = static_cast<double>(received) - consumed();
    if (left < 0) {
        if (!burnFree) {
            level = 0;
            note(0);
            return false;
        }
        // The drive stopped when its buffer ran empty and goes on with these bytes.
        pauses++;
        // Makes consumed() equal `received` again: with 1000 bytes received at 100 bytes/s the
        // start becomes ten seconds ago, so the backlog restarts at zero.
        startTime = now() - static_cast<double>(received) / static_cast<double>(rate);
        left = 0;
    }
    note(static_cast<long long>(left));
    received += bytes;
    double filled = left + static_cast<double>(bytes);
    if (filled > static_cast<double>(capacity)) {
        // The input waits until the drive has made room.
        sleepSeconds((filled - static_cast<double>(capacity)) / static_cast<double>(rate));
        filled = static_cast<double>(capacity);
        fifoFull++;
    }
    level = static_cast<long long>(filled);
    return true;
}

long long DriveBuffer::onMedium() const {
    if (rate <= 0)
        return received;
    if (!started)
        return 0;
    double done = consumed();
    return done < static_cast<double>(received) ? static_cast<long long>(done) : received;
}

bool DriveBuffer::drainStep(long long bytes) {
    // A track smaller than both buffers never started the drive in arrived(), so its writing
    // starts here.
    if (rate > 0 && !started) {
        started = true;
        startTime = now();
    }
    double left = rate > 0 ? static_cast<double>(received) - consumed() : 0;
    if (left <= 0) {
        started = false;
        received = 0;
        level = 0;
        return false;
    }
    double step = left < static_cast<double>(bytes) ? left : static_cast<double>(bytes);
    sleepSeconds(step / static_cast<double>(rate));
    level = static_cast<long long>(left - step);
    return true;
}
