#pragma once

// The canonical 44-byte header of a WAV file: used to decide whether a server-side WAV
// can go on a CD unchanged and to show its playing time. The chunk identifiers "fmt "
// and "data" are not checked.
class WAVInfo {
public:
    // Fails with "Cannot open " + path, "is not a WAV" (shorter than a header, no
    // "RIFF"/"WAVE") or "has an invalid format" (not PCM).
    explicit WAVInfo(const char* path);

    int getFormat() const { return format; }
    int getChannels() const { return channels; }
    long long getSamplesPerSecond() const { return samplesPerSecond; }
    long long getBytesPerSecond() const { return bytesPerSecond; }
    int getBlockAlign() const { return blockAlign; }
    long long getDataSize() const { return dataSize; }
    // Block align × 8 ÷ channels (0 without channels).
    int getBitsPerSample() const;
    // Whole seconds of data (0 when the byte rate is 0).
    long long playingTime() const;
    // 44100 Hz, 16-bit, stereo: can be recorded without conversion.
    bool isCDAudio() const;

private:
    int format = 0;
    int channels = 0;
    long long samplesPerSecond = 0;
    long long bytesPerSecond = 0;
    int blockAlign = 0;
    long long dataSize = 0;
};
