#include "spool/OggInfo.h"

#include "foundation/Descriptor.h"
#include "foundation/Exception.h"

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace {

// Little-endian value of `bytes` bytes; false at the end of the file.
bool readLittle(FILE* f, int bytes, uint64_t& value) {
    value = 0;
    for (int i = 0; i < bytes; i++) {
        int c = getc(f);
        if (c == EOF)
            return false;
        value |= static_cast<uint64_t>(c) << (8 * i);
    }
    return true;
}

// Reads up to and including `pattern` (which must not overlap itself except at its first
// byte, as "\1vorbis" and "OggS\0" do); false at the end of the file.
bool findPattern(FILE* f, const char* pattern, int length) {
    int matched = 0;
    while (matched < length) {
        int c = getc(f);
        if (c == EOF)
            return false;
        if (c == static_cast<unsigned char>(pattern[matched]))
            matched++;
        else
            // The byte that broke the match may itself begin one.
            matched = c == static_cast<unsigned char>(pattern[0]) ? 1 : 0;
    }
    return true;
}

} // namespace

OggInfo::OggInfo(const char* path) {
    struct stat st;
    fileSize = stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    FileHandle file(fopen(path, "rb"));
    if (!file)
        throw new Exception("Cannot open %s", path);
    FILE* f = file.get();

    uint64_t version = 0;
    uint64_t channelCount = 0;
    uint64_t rate = 0;
    if (!findPattern(f, "\1vorbis", 7) || !readLittle(f, 4, version) ||
        !readLittle(f, 1, channelCount) || !readLittle(f, 4, rate))
        throw new Exception("no Vorbis identification header");
    vorbisVersion = static_cast<long long>(version);
    if (version > 0)
        throw new Exception("unknown vorbis_version %llu",
                            static_cast<unsigned long long>(version));
    channels = static_cast<int>(channelCount);
    samplesPerSecond = static_cast<long long>(rate);

    // The last pages lie near the end; a file shorter than the tail is searched on from
    // the identification header, where the seek fails.
    long here = ftell(f);
    fseek(f, static_cast<long>(fileSize - tailSize) - here, SEEK_CUR);
    scanPosition = ftell(f);
    while (findPattern(f, "OggS\0", 5)) {
        uint64_t headerType = 0;
        uint64_t granule = 0;
        if (!readLittle(f, 1, headerType) || !readLittle(f, 8, granule))
            break;
        if ((headerType & 0x06) != 0)
            lastGranulePosition = static_cast<int64_t>(granule);
    }
}

long long OggInfo::playingTime() const {
    return samplesPerSecond < 1 ? 0 : lastGranulePosition / samplesPerSecond;
}
