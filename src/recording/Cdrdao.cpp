#include "recording/Cdrdao.h"

#include "writers/MediumInfo.h"

#include <cstdio>
#include <cstring>

Cdrdao::Cdrdao(const char* program, MediumInfo* medium) : Process(program), medium(medium) {}

const char* Cdrdao::nextLine(int timeout) {
    const char* line = Process::nextLine(timeout);
    if (line != nullptr)
        parseLine(line);
    return line;
}

void Cdrdao::parseLine(const char* line) {
    lineKind = 0;
    int first = 0;
    int second = 0;
    // The track listing: "Track Mode Flags ..." rows such as " 1  DATA  4  00:00:00(0) ...".
    if (sscanf(line, "%d DATA %d", &first, &second) == 2) {
        if (medium != nullptr && first == 1)
            medium->dataFirstTrack = 1;
        return;
    }
    int buffer = 100;
    // "(Buffer 98%)" of the older versions, "(Buffers 100%  99%)" of 1.2: the first
    // figure is the fill of cdrdao's own buffer, the second the drive's.
    int filled = sscanf(line, "Wrote %d of %d MB (Buffers %d", &first, &second, &buffer);
    if (filled < 3)
        filled = sscanf(line, "Wrote %d of %d MB (Buffer %d", &first, &second, &buffer);
    if (filled >= 2) {
        writtenMB = first;
        totalMB = second;
        bufferPercent = buffer;
        lineKind = 1;
        return;
    }
    static const char errorPrefix[] = "ERROR: ";
    if (strncmp(line, errorPrefix, sizeof errorPrefix - 1) == 0)
        lastError.assign(line + sizeof errorPrefix - 1);
}
