#pragma once

#include <cstdint>

// The progress lines the server turns into percentages: megabytes compared so far,
// then the megabytes there are to compare.
class Progress {
public:
    explicit Progress(uint64_t totalBytes);
    void advance(uint64_t bytes);
    void finish();
    uint64_t megabytesDone() const { return done >> 20; }

private:
    void print(uint64_t megabytes);

    uint64_t total;
    uint64_t done = 0;
    uint64_t lastPrinted = 0;
    // About a hundred lines per run, however large the disc.
    uint64_t step;
};
