/*
 * Searches a file for its first MPEG audio frame header and turns the header bits into figures
 * through the two tables. All reading happens in the constructor, which throws when the search
 * reaches the end of the file. playingTime() then works on the stored numbers alone.
 */
#include "spool/MP3Info.h"

#include "foundation/Descriptor.h"
#include "foundation/Exception.h"

#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace {

// kbit/s by bit-rate index, for [MPEG-1, MPEG-2][layer I, II, III]; ISO/IEC 11172-3 and
// 13818-3. Index 0 is free format, 15 is never looked up.
constexpr int bitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};

constexpr int sampleRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

} // namespace

MP3Info::MP3Info(const char* path) {
    FileHandle file(fopen(path, "rb"));
    if (!file)
        throw new Exception("Cannot open %s", path);
    FILE* f = file.get();
    // Still equals EOF if the file ends anywhere in the search, so one check after the loop covers
    // every early break.
    int tail = -1;
    for (;;) {
        int b = getc(f);
        if (b == EOF)
            break;
        if (b != 0xFF) {
            skippedBytes += 1;
            continue;
        }
        int c = getc(f);
        if (c == EOF)
            break;
        if (c < 0xF0) {
            skippedBytes += 2;
            continue;
        }
        // Example FF FB 90: 0xFB gives version 1 and layer 3; 0x90 gives index 9, so 128 kbit/s,
        // and 44100 Hz.
        version = (c & 0x08) != 0 ? 1 : 2;
        static constexpr int layers[4] = {0, 3, 2, 1};
        layer = layers[(c >> 1) & 3];
        int d = getc(f);
        if (d == EOF)
            break;
        // Keeps d >> 4 at 14 or less, inside the 15 entries of a bitRates row.
        if (d >= 0xF0) {
            skippedBytes += 3;
            continue;
        }
        if (layer == 0) {
            bitRate = 0;
        } else {
            bitRate = bitRates[version - 1][layer - 1][d >> 4];
            if (bitRate == 0)
                bitRate = 1;
        }
        samplesPerSecond = sampleRates[version - 1][(d >> 2) & 3];
        tail = getc(f);
        break;
    }
    if (tail == EOF)
        throw new Exception("is not a MP3");
    channels = (tail >> 6) == 3 ? 1 : 2;
    struct stat st;
    fileSize = stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    // 1000 / 8 = 125: 128 kbit/s make 16000 bytes a second, so 4800000 bytes play for 300 seconds.
    bytesPerSecond = bitRate * 125;
}

long long MP3Info::playingTime() const {
    return bytesPerSecond < 1 ? 0 : fileSize / bytesPerSecond;
}
