// The configuration file reader: the main file as a client of the editor or an
// administrator may have left it, read with every item check.
#include "FuzzSupport.h"

#include "config/Config.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        (void)fuzz::scratch();
        return std::string(getenv("CONFIGDIR")) + "/config";
    }();
    // An empty main file is written anew by the reader; that path is tested elsewhere.
    if (size == 0)
        return 0;
    fuzz::writeFile(path, data, size);
    Config::load(path.c_str());
    String key;
    String value;
    std::string text(reinterpret_cast<const char*>(data), size);
    Config::splitLine(text.c_str(), key, value);
    return 0;
}
