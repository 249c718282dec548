#include "foundation/BufferInputStream.h"

#include <cstring>

BufferInputStream::BufferInputStream(const char* data, int length)
    : InputStream(-1, length > 0 ? length : 1) {
    if (length > 0)
        std::memcpy(buffer.get(), data, length);
    else
        delivered = true;
}

int BufferInputStream::fill() {
    if (pos == limit)
        pos = limit = 0;
    // Handing the buffer out a second time would repeat the data for ever.
    if (delivered)
        return 0;
    delivered = true;
    limit = capacity;
    return capacity;
}
