// The cdrecord output rules: every line of a run, parsed into the medium facts,
// progress, sense data and tray state, with the fatal conditions it throws.
#include "FuzzSupport.h"

#include "foundation/Exception.h"
#include "recording/Cdrecord.h"
#include "writers/MediumInfo.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool configured = (fuzz::configure(), true);
    (void)configured;
    MediumInfo medium;
    Cdrecord run(0, &medium);
    run.setOverburnAllowed(size > 0 && (data[0] & 1) != 0);
    fuzz::forEachLine(data, size, [&](const char* line) {
        try {
            run.parseLine(line);
        } catch (Exception* e) {
            delete e;
        }
    });
    int written = 0;
    int total = 0;
    run.getProgress(written, total);
    const char* error = run.errorText();
    if (error != nullptr)
        (void)strlen(error);
    return 0;
}
