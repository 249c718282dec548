// The configuration file reader: the main file as a client of the editor or an
// administrator may have left it, read with every item check.
#include "FuzzSupport.h"

#include "config/Config.h"
#include "foundation/Exception.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = (fuzz::configure(), fuzz::configPath());
    // An empty main file is written anew by the reader; that path is tested elsewhere.
    if (size == 0)
        return 0;
    fuzz::restoreConfiguration();
    fuzz::writeFile(path, data, size);
    try {
        theConfig.readConfigFiles();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
    String key;
    String value;
    std::string text(reinterpret_cast<const char*>(data), size);
    Config::splitLine(text.c_str(), key, value);
    return 0;
}
