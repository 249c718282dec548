/*
 * Gives an int the Object interface and turns text into numbers. The two parsing functions keep no
 * state and work without an Integer object.
 */
#include "foundation/Integer.h"

#include "foundation/Exception.h"
#include "foundation/String.h"

#include <cstring>

bool Integer::instanceOf(const char* className) const {
    return (className != nullptr && std::strcmp(className, "Integer") == 0) ||
           Object::instanceOf(className);
}

// The caller owns the new String.
String* Integer::toString() const {
    auto* s = new String();
    s->append(value);
    return s;
}

int parseInteger(const char* text) {
    const char* p = text;
    while (*p == ' ')
        p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    // Unsigned arithmetic: a value beyond the int range wraps instead of overflowing.
    unsigned int value = 0;
    for (; *p != '\0'; p++) {
        if (*p >= '0' && *p <= '9') {
            value = value * 10u + static_cast<unsigned int>(*p - '0');
            continue;
        }
        // Two letters decide, and neither the rest of the text nor a sign is looked at. An "o" at
        // the end is followed by the NUL, so p[1] stays inside the text.
        if (*p == 'o' && p[1] == 'n')
            return 1;
        if (*p == 'o' && p[1] == 'f')
            return 0;
        throw new Exception(emptyString.append("invalid integer <")->append(text)->append(">"));
    }
    // Negating while unsigned also covers the lowest int: 2147483648 becomes -2147483648.
    if (negative)
        value = 0u - value;
    return static_cast<int>(value);
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
