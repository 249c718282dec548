#pragma once

// What the first MPEG audio frame header of a file tells: enough for the playing time of
// a constant-bit-rate MP3 in the listings of server-side files.
class MP3Info {
public:
    // Fails with "Cannot open " + path, or "is not a MP3" when no frame header is found.
    explicit MP3Info(const char* path);

    int getChannels() const { return channels; }
    // -1 for the reserved sample-rate index.
    int getSamplesPerSecond() const { return samplesPerSecond; }
    int getBytesPerSecond() const { return bytesPerSecond; }
    long long getFileSize() const { return fileSize; }
    // Bytes before the frame header.
    long long getSkippedBytes() const { return skippedBytes; }
    // 1 for MPEG-1, 2 for MPEG-2 (and 2.5).
    int getVersion() const { return version; }
    // 1 to 3; 0 for the reserved layer value.
    int getLayer() const { return layer; }
    // kbit/s; free format counts as 1, the reserved layer as 0 (no playing time).
    int getBitRate() const { return bitRate; }
    // Whole seconds: file size ÷ bytes per second (0 when the byte rate is below 1).
    long long playingTime() const;

private:
    int channels = 0;
    int samplesPerSecond = 0;
    int bytesPerSecond = 0;
    long long fileSize = 0;
    long long skippedBytes = 0;
    int version = 0;
    int layer = 0;
    int bitRate = 0;
};
