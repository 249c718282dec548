#pragma once

#include "foundation/InputStream.h"

// An input stream over bytes already in memory (a copy is kept): they are read
// once, then the stream is at its end.
class BufferInputStream : public InputStream {
public:
    BufferInputStream(const char* data, int length);

protected:
    int fill() override;

private:
    bool delivered = false;
};
