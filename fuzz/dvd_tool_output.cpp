// The output rules of growisofs (writing and blanking), dvd+rw-format and
// dvd+rw-mediainfo; the first byte picks the tool.
#include "FuzzSupport.h"

#include "foundation/Exception.h"
#include "recording/DvdToolOutput.h"
#include "writers/WriterStatus.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool configured = (fuzz::configure(), true);
    (void)configured;
    // Without a first byte there is no tool to pick, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    // A first byte of 7 gives 2, the format rules. Both 0 and 4 take the growisofs rules, but only
    // 4 passes a second writer status.
    int tool = data[0] % 5;
    size_t hints = 0;
    DvdToolOutput output(writerStatus[0], tool == 4 ? &writerStatus[1] : nullptr,
                         [&](const char* text) { hints += strlen(text); });
    fuzz::forEachLine(data + 1, size - 1, [&](const char* line) {
        // Caught per line, so the lines after a throwing one still reach the same output object.
        try {
            switch (tool) {
            case 0:
            case 4:
                output.growisofsLine(line, "/dev/sr0");
                break;
            case 1:
                output.blankLine(line);
                break;
            case 2:
                output.formatLine(line);
                break;
            default:
                output.mediainfoLine(line);
                break;
            }
        } catch (Exception* e) {
            delete e;
        }
    });
    (void)output.getErrorText().length();
    return 0;
}
