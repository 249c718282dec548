// The WebSocket frame reader of the browser's command session, on whatever a client
// sends after the handshake, in pieces whose sizes the input chooses too.
#include "FuzzSupport.h"

#include "web/WebSocketFrames.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte sets the piece size, so that every split of a header is tried.
    size_t piece = 1 + data[0] % 64;
    std::vector<char> bytes(data + 1, data + size);
    websocket::FrameReader reader;
    size_t total = 0;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t n = std::min(piece, bytes.size() - at);
        size_t got = reader.decode(bytes.data() + at, n);
        // Data bytes come out of the piece they came in, never more.
        if (got > n)
            abort();
        total += got;
        std::string ping;
        if (reader.takePing(ping) && ping.size() > websocket::maxControlPayload)
            abort();
        if (reader.finished() && reader.decode(bytes.data() + at, n) != 0)
            abort();
    }
    if (total > bytes.size())
        abort();
    return 0;
}
