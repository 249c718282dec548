/*
 * Counts compared bytes and prints a flushed line of done and total megabytes whenever another
 * step's worth has been added.
 */
#include "Progress.h"

#include <cstdio>

Progress::Progress(uint64_t totalBytes) : total(totalBytes) {
    // A 700 MB total gives a step of 7; below 100 MB the division yields 0.
    step = (total >> 20) / 100;
    if (step == 0)
        step = 1;
    print(0);
}

void Progress::print(uint64_t megabytes) {
    printf("%llu MB, %llu\n", static_cast<unsigned long long>(megabytes),
           static_cast<unsigned long long>(total >> 20));
    fflush(stdout);
    lastPrinted = megabytes;
}

void Progress::advance(uint64_t bytes) {
    done += bytes;
    uint64_t megabytes = done >> 20;
    if (megabytes >= lastPrinted + step)
        print(megabytes);
}

void Progress::finish() {
    if (megabytesDone() != lastPrinted)
        print(megabytesDone());
}
