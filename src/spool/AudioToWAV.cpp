#include "spool/AudioToWAV.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "spool/MP3ToWAV.h"
#include "spool/OggToWAV.h"
#include "spool/WAVToWAV.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <strings.h>

namespace {
constexpr int decoderPipeSize = 1 << 20;
} // namespace

AudioToWAV::AudioToWAV(InputStream* in) : input(in) {
    // The placeholder must not carry stale memory into the file if the header is never
    // written (a session ended by a crash).
    std::memset(outputBuffer, 0, headerSize);
}

AudioToWAV::~AudioToWAV() {
    if (converter) {
        // mpg123 and ogg123 catch SIGTERM and stop only at their next read or write, so
        // a decoder blocked on a pipe would never end: its input is closed and its
        // output drained to the end before it is reaped.
        converter->closeStdin();
        if (converter->getPid() > 0 && state != stateOutputEnded) {
            kill(converter->getPid(), SIGTERM);
            char scratch[bufferSize];
            for (;;) {
                if (converter->waitForIo() < 0 && errno != EINTR)
                    break;
                ssize_t n = converter->readStdout(scratch, sizeof scratch);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    break;
            }
        }
        int result = converter->terminate();
        theLog.logCategory("audioToWAV", "AudioToWAV: %s ended with %d", converter->getProgram(),
                           result);
    }
}

AudioToWAV* AudioToWAV::forKind(const char* kind) {
    if (strcasecmp(kind, "mp3") == 0)
        return new MP3ToWAV();
    if (strcasecmp(kind, "ogg") == 0)
        return new OggToWAV();
    if (strcasecmp(kind, "wav") == 0)
        return new WAVToWAV();
    return nullptr;
}

void AudioToWAV::startConverter(std::unique_ptr<Process> decoder) {
    converter = std::move(decoder);
    converter->logCommandLine();
    converter->start(nullptr, true);
    // A larger pipe lets the decoder run ahead while this thread writes to the disk,
    // instead of stalling every 64 KiB. Where the kernel refuses, the default stays.
    if (converter->stdoutReadFd() >= 0)
        fcntl(converter->stdoutReadFd(), F_SETPIPE_SZ, decoderPipeSize);
}

void AudioToWAV::finishInput() {
    if (state == stateOpen)
        state = stateInputFinished;
}

void AudioToWAV::skipInput() {
    if (inputRemaining > 0 && input != nullptr)
        input->skip(inputRemaining);
    inputRemaining = 0;
    inputPosition = inputFill = 0;
}

void AudioToWAV::feedDecoder() {
    ssize_t written = converter->writeStdin(inputBuffer + inputPosition, inputFill - inputPosition);
    if (written > 0) {
        inputPosition += static_cast<int>(written);
    } else if (written < 0 && errno == EPIPE) {
        // The decoder stopped reading; its output will end, and the unsent bytes then
        // tell that it ended too early. Polling a dead pipe would only spin.
        converter->closeStdin();
    }
}

int AudioToWAV::readOutput(const char** out) {
    *out = outputBuffer;
    if (!converter)
        return 0;
    for (;;) {
        converter->waitForIo();

        if (outputFill < bufferSize && state != stateOutputEnded) {
            ssize_t n = converter->readStdout(outputBuffer + outputFill, bufferSize - outputFill);
            if (n == 0) {
                state = stateOutputEnded;
            } else if (n > 0) {
                outputFill += static_cast<int>(n);
                total += n;
            }
        }

        if (state == stateOutputEnded) {
            if (inputRemaining <= 0 && !hasUnsentInput()) {
                int n = outputFill;
                outputFill = 0;
                return n;
            }
            skipInput();
            throw new Exception("unexpected end of converter");
        }

        if (outputFill == bufferSize) {
            outputFill = 0;
            return bufferSize;
        }

        if (inputRemaining <= 0) {
            if (state == stateOpen)
                return 0;
            if (state == stateInputFinished && !hasUnsentInput()) {
                converter->closeStdin();
                state = stateInputClosed;
            }
            if (state == stateInputClosed)
                continue;
        } else if (!hasUnsentInput()) {
            int n =
                input != nullptr
                    ? input->read(inputBuffer,
                                  static_cast<int>(std::min<long long>(inputRemaining, bufferSize)))
                    : 0;
            if (n <= 0) {
                inputRemaining = 0;
                throw new Exception("unexpected end of inStream");
            }
            inputFill = n;
            inputPosition = 0;
            inputRemaining -= n;
        }

        feedDecoder();
    }
}

void AudioToWAV::makeHeader(unsigned char header[headerSize], uint32_t pcmBytes) {
    auto put16 = [header](int at, uint32_t v) {
        header[at] = static_cast<unsigned char>(v);
        header[at + 1] = static_cast<unsigned char>(v >> 8);
    };
    auto put32 = [header](int at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            header[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    std::memcpy(header, "RIFF", 4);
    put32(4, pcmBytes + 36);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    put32(16, 16);
    put16(20, 1);      // PCM
    put16(22, 2);      // channels
    put32(24, 44100);  // samples per second
    put32(28, 176400); // bytes per second
    put16(32, 4);      // block align
    put16(34, 16);     // bits per sample
    std::memcpy(header + 36, "data", 4);
    put32(40, pcmBytes);
}

bool AudioToWAV::writeHeader(FILE* file) const {
    unsigned char header[headerSize];
    makeHeader(header, static_cast<uint32_t>(total));
    if (fseek(file, 0, SEEK_SET) != 0)
        return false;
    bool written = fwrite(header, 1, headerSize, file) == static_cast<size_t>(headerSize);
    return fflush(file) == 0 && written;
}
