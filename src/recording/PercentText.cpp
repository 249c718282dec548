#include "recording/PercentText.h"

#include <cstdio>

namespace {
// Up to this many sectors the exact quotient never lies so close to a rounding step
// that the double printf is given rounds the other way (the double is off by less than
// 1e-14, the quotient at least 1 / (2 * whole * 1e6) from every step).
constexpr long long exactWhole = 10000000;
} // namespace

int PercentText::format(char* out, size_t size, long long part, long long whole) {
    if (whole <= 0 || whole > exactWhole || part < 0 || part > whole || size < 32)
        return snprintf(out, size, "%f",
                        static_cast<double>(part) * 100.0 / static_cast<double>(whole));
    long long scaled = part * 100000000;
    long long millionths = scaled / whole;
    long long rest = scaled % whole;
    if (2 * rest == whole) // halfway: printf rounds the double, which may lie on either side
        return snprintf(out, size, "%f",
                        static_cast<double>(part) * 100.0 / static_cast<double>(whole));
    if (2 * rest > whole)
        millionths++;
    char digits[24];
    int n = 0;
    long long units = millionths / 1000000;
    long long fraction = millionths % 1000000;
    do {
        digits[n++] = static_cast<char>('0' + units % 10);
        units /= 10;
    } while (units > 0);
    int length = 0;
    while (n > 0)
        out[length++] = digits[--n];
    out[length++] = '.';
    for (long long step = 100000; step > 0; step /= 10)
        out[length++] = static_cast<char>('0' + fraction / step % 10);
    out[length] = 0;
    return length;
}
