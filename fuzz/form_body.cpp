// The configuration editor's form body decoder.
#include "FuzzSupport.h"

#include "web/HTTPServer.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy, so that a read past the body's end is seen.
    std::vector<char> body(data, data + size);
    String lines = HTTPServer::decodePostBody(body.data(), static_cast<int>(body.size()));
    (void)lines.length();
    return 0;
}
