/*
 * Scans tool output line by line and collects what a drive can write. Each readLine() call looks
 * for fixed phrases and can only switch flags on or raise speeds, so the lines may come in any
 * order, and another drive needs a fresh object. Figures after "(CD" go through speedAfter(); the
 * cdrskin speed line is parsed on its own.
 */
#include "config/DriveCapabilities.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The number before the "x" that follows `name` in "(CD  48x, DVD  6x)"; 0 when none.
int speedAfter(const char* from, const char* name) {
    // sscanf skips the blanks after the name, so "DVD  6x" gives 6.
    const char* at = strstr(from, name);
    int speed = 0;
    if (at == nullptr || sscanf(at + strlen(name), "%dx", &speed) != 1 || speed < 0)
        return 0;
    return speed;
}

} // namespace

void DriveCapabilities::readLine(const char* line) {
    // The closing blank keeps "CD-RW" from matching.
    if (strstr(line, "Does write CD-R ") != nullptr)
        writesCdR = true;
    if (strstr(line, "Does write CD-RW") != nullptr)
        writesCdRW = true;
    if (strstr(line, "Does write DVD-R ") != nullptr)
        writesDvdR = true;
    if (strstr(line, "Does write DVD+R ") != nullptr)
        saysDvdPlusR = true;
    if (strstr(line, "Does write DVD+RW") != nullptr)
        saysDvdPlusRW = true;
    if (strstr(line, "Profile: ") != nullptr) {
        // The closing bracket keeps "(DVD+RW)" from counting as DVD+R.
        listsDvdPlusR = listsDvdPlusR || strstr(line, "(DVD+R)") != nullptr;
        listsDvdPlusRW = listsDvdPlusRW || strstr(line, "(DVD+RW)") != nullptr;
    }
    if (strstr(line, "unimplemented option") != nullptr && strstr(line, "-prcap") != nullptr)
        noPrcap = true;
    if (strncmp(line, "Supported modes:", 16) == 0) {
        const char* modes = line + 16;
        if (strstr(modes, "TAO") != nullptr || strstr(modes, "SAO") != nullptr ||
            strstr(modes, "RAW") != nullptr)
            writesCdR = writesCdRW = true;
        return;
    }
    if (const char* at = strstr(line, "burn_drive_get_write_speed = "); at != nullptr) {
        // The figure in brackets is in CD units: 0.0x for a drive that tells none.
        const char* bracket = strchr(at, '(');
        double x = 0;
        if (bracket != nullptr && sscanf(bracket + 1, "%lfx", &x) == 1 && x >= 1)
            cdSpeed = std::max(cdSpeed, std::min(static_cast<int>(x), fastestCdSpeed));
        return;
    }
    if (strstr(line, "Maximum write speed") == nullptr && strstr(line, "Write speed #") == nullptr)
        return;
    const char* figures = strstr(line, "(CD");
    if (figures == nullptr)
        return;
    // "(CD 125x, DVD 16x)" gives 52 for CD and 16 for DVD.
    cdSpeed = std::max(cdSpeed, std::min(speedAfter(figures, "(CD"), fastestCdSpeed));
    dvdSpeed = std::max(dvdSpeed, speedAfter(figures, "DVD"));
}
