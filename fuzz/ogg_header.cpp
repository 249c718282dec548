// The Ogg header reader on any file, as the listing of server-side files uses it.
#include "FuzzSupport.h"

#include "foundation/Exception.h"
#include "spool/OggInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemFile file(data, size);
    try {
        OggInfo info(file.path().c_str());
        (void)info.playingTime();

    } catch (Exception* e) {
        delete e;
    }
    return 0;
}
