#pragma once

#include "foundation/InputStream.h"
#include "foundation/Process.h"

#include <cstdint>
#include <cstdio>
#include <memory>

// Converts encoded audio to 44100 Hz 16-bit stereo PCM while it streams in: the encoded
// bytes are fed to a decoder child, its raw output is handed out in chunks of
// `bufferSize`. The first chunk starts with `headerSize` placeholder bytes that
// writeHeader() later overwrites, so the track file becomes a WAV file. The subclasses
// choose the decoder.
//
// Typical use by a session: for every piece of upload setInput(), addInput(length), then
// readOutput() until it returns 0, appending each chunk to the track file; at the end
// finishInput(), readOutput() until 0, writeHeader(), delete.
class AudioToWAV {
public:
    static constexpr int bufferSize = 4096;
    static constexpr int headerSize = 44;

    // Converter states.
    static constexpr int stateOpen = 0;
    static constexpr int stateInputFinished = 1; // no more input will come
    static constexpr int stateInputClosed = 2;   // the decoder's input is closed
    static constexpr int stateOutputEnded = 3;   // the decoder's output has ended

    explicit AudioToWAV(InputStream* input = nullptr);
    AudioToWAV(const AudioToWAV&) = delete;
    AudioToWAV& operator=(const AudioToWAV&) = delete;
    // Stops a decoder that still runs (SIGTERM, then its result).
    virtual ~AudioToWAV();

    // The converter for a track kind ("mp3", "ogg", "wav", any letter case) with its decoder
    // started, or null for a kind that needs no conversion. Fails like the constructors.
    static AudioToWAV* forKind(const char* kind);

    // Takes ownership of a prepared (not yet started) decoder and starts it with no
    // working directory and its standard error apart from the PCM stream.
    void startConverter(std::unique_ptr<Process> decoder);

    // The stream the next bytes are taken from; not owned.
    void setInput(InputStream* in) { input = in; }
    // n more bytes of the stream belong to this conversion.
    void addInput(long long n) { inputRemaining += n; }
    // No more input comes; the decoder's input is closed once everything buffered is sent.
    void finishInput();
    // The next chunk of PCM in *out (valid until the next call) and its length; 0 when
    // nothing more can be produced now (before finishInput) or at all (after it). Fails
    // with "unexpected end of inStream" or "unexpected end of converter"; in both cases
    // the rest of this call's input has been consumed, so the caller stays in step with
    // its stream, and further calls only drain what is left.
    int readOutput(const char** out);
    // Writes the WAV header for the PCM handed out so far at the start of `file` and
    // flushes it. False when the file could not be written.
    bool writeHeader(FILE* file) const;

    // The 44-byte little-endian header of a 44100 Hz 16-bit stereo WAV with `pcmBytes` bytes
    // of data.
    static void makeHeader(unsigned char header[headerSize], uint32_t pcmBytes);

    // PCM bytes received from the decoder so far.
    long long getTotal() const { return total; }
    int getState() const { return state; }
    Process* getConverter() const { return converter.get(); }

private:
    bool hasUnsentInput() const { return inputPosition < inputFill; }
    // Drops the rest of this call's input so that the stream stays in step.
    void skipInput();
    void feedDecoder();

    InputStream* input;
    std::unique_ptr<Process> converter;
    long long inputRemaining = 0;
    int inputPosition = 0;
    int inputFill = 0;
    int outputFill = headerSize;
    long long total = 0;
    char inputBuffer[bufferSize];
    char outputBuffer[bufferSize];
    int state = stateOpen;
};
