// The spool info file "QVBserver.info" of a session directory, read back as the
// store does when it is rebuilt.
#include "FuzzSupport.h"

#include "spool/SessionInfo.h"

#include <cstdlib>
#include <filesystem>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        std::string d = fuzz::scratch() + "/session";
        std::filesystem::create_directories(d);
        return d;
    }();
    fuzz::writeFile(SessionInfo::pathIn(dir.c_str()), data, size);
    SessionInfo info;
    if (!info.read(dir.c_str()))
        abort();
    (void)info.isStale();
    return 0;
}
