#pragma once

#include <cstdint>

// The Vorbis identification header and the granule position near the end of an Ogg
// Vorbis file: enough for its playing time in the listings of server-side files.
class OggInfo {
public:
    // Fails with "Cannot open " + path, "no Vorbis identification header" or
    // "unknown vorbis_version " + version.
    explicit OggInfo(const char* path);

    int getChannels() const { return channels; }
    long long getSamplesPerSecond() const { return samplesPerSecond; }
    long long getFileSize() const { return fileSize; }
    // Where the search for the last page began.
    long long getScanPosition() const { return scanPosition; }
    // Granule position of the last page that begins or ends a stream (0 when none).
    int64_t getLastGranulePosition() const { return lastGranulePosition; }
    long long getVorbisVersion() const { return vorbisVersion; }
    // Whole seconds: granule position ÷ samples per second (0 when the rate is below 1).
    long long playingTime() const;

    // Only this much of the file's end is searched for the last page.
    static constexpr long tailSize = 16384;

private:
    int channels = 0;
    long long samplesPerSecond = 0;
    long long fileSize = 0;
    long long scanPosition = 0;
    int64_t lastGranulePosition = 0;
    long long vorbisVersion = 0;
};
