#include "config/DriveCapabilities.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The number before the "x" that follows `name` in "(CD  48x, DVD  6x)"; 0 when none.
int speedAfter(const char* from, const char* name) {
    const char* at = strstr(from, name);
    int speed = 0;
    if (at == nullptr || sscanf(at + strlen(name), "%dx", &speed) != 1 || speed < 0)
        return 0;
    return speed;
}

} // namespace

void DriveCapabilities::readLine(const char* line) {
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
        listsDvdPlusR = listsDvdPlusR || strstr(line, "(DVD+R)") != nullptr;
        listsDvdPlusRW = listsDvdPlusRW || strstr(line, "(DVD+RW)") != nullptr;
    }
    if (strstr(line, "Maximum write speed") == nullptr && strstr(line, "Write speed #") == nullptr)
        return;
    const char* figures = strstr(line, "(CD");
    if (figures == nullptr)
        return;
    cdSpeed = std::max(cdSpeed, std::min(speedAfter(figures, "(CD"), fastestCdSpeed));
    dvdSpeed = std::max(dvdSpeed, speedAfter(figures, "DVD"));
}
