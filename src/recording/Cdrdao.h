#pragma once

#include "foundation/Process.h"
#include "foundation/String.h"

class MediumInfo;

// One cdrdao run. Its line reader picks out the master's track listing (a data
// track 1 marks the medium for verification) and the "Wrote N of M MB" progress,
// and keeps the last error cdrdao printed, so that a failed copy can say why.
class Cdrdao : public Process {
public:
    // `medium` is the writer's medium description; may be null, not owned.
    Cdrdao(const char* program, MediumInfo* medium);

    const char* nextLine(int timeout) override;
    // The rules of nextLine for one line, without reading.
    void parseLine(const char* line);

    // 1 when the last line was a progress line, else 0.
    int getLineKind() const { return lineKind; }
    int getBufferPercent() const { return bufferPercent; }
    int getWrittenMB() const { return writtenMB; }
    int getTotalMB() const { return totalMB; }
    // The text of the last "ERROR: " line; empty when there was none.
    const String& getLastError() const { return lastError; }

private:
    int lineKind = 0;
    MediumInfo* medium;
    int bufferPercent = 100;
    int writtenMB = 0;
    int totalMB = 0;
    String lastError{""};
};
