/*
 * Copies the fixed-offset fields of a WAV header into the object once, in the constructor, and
 * answers later questions from them by integer arithmetic. An object that was constructed
 * therefore has format 1.
 */
#include "spool/WAVInfo.h"

#include "foundation/Descriptor.h"
#include "foundation/Exception.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

uint32_t little16(const unsigned char* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8;
}
// The bytes 44 AC 00 00 (hex) give 0xAC44, that is 44100, whatever the byte order of the host.
uint32_t little32(const unsigned char* p) {
    return little16(p) | little16(p + 2) << 16;
}

} // namespace

WAVInfo::WAVInfo(const char* path) {
    FileHandle file(fopen(path, "rb"));
    if (!file)
        throw new Exception("Cannot open %s", path);
    unsigned char header[44];
    size_t got = fread(header, 1, sizeof header, file.get());
    if (got < sizeof header || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "WAVE", 4) != 0)
        throw new Exception("is not a WAV");
    format = static_cast<int>(little16(header + 20));
    if (format != 1)
        throw new Exception("has an invalid format");
    channels = static_cast<int>(little16(header + 22));
    samplesPerSecond = little32(header + 24);
    bytesPerSecond = little32(header + 28);
    blockAlign = static_cast<int>(little16(header + 32));
    dataSize = little32(header + 40);
}

int WAVInfo::getBitsPerSample() const {
    // Stereo with a block align of 4 gives 4 * 8 / 2 = 16.
    return channels > 0 ? blockAlign * 8 / channels : 0;
}

long long WAVInfo::playingTime() const {
    // The division drops a started second: at 176400 bytes per second, 352799 bytes give 1 and
    // 352800 give 2.
    return bytesPerSecond > 0 ? dataSize / bytesPerSecond : 0;
}

bool WAVInfo::isCDAudio() const {
    return channels == 2 && getBitsPerSample() == 16 && samplesPerSecond == 44100;
}
