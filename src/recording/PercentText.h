#pragma once

#include <cstddef>

// The text printf's "%f" makes of part * 100.0 / whole, made without printf: a read
// reports it for every sector it stores, hundreds of thousands of times per disc.
class PercentText {
public:
    // Writes the text and its terminating zero to out (at least `size` bytes; 32 hold
    // every value) and returns its length.
    static int format(char* out, size_t size, long long part, long long whole);
};
