// The cdrdao output rules: the master's track listing, progress and error lines.
#include "FuzzSupport.h"

#include "foundation/Exception.h"
#include "recording/Cdrdao.h"
#include "writers/MediumInfo.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MediumInfo medium;
    Cdrdao run("/bin/false", &medium);
    fuzz::forEachLine(data, size, [&](const char* line) {
        try {
            run.parseLine(line);
        } catch (Exception* e) {
            delete e;
        }
    });
    (void)run.getLastError().length();
    return 0;
}
