/*
 * Gives the boxed truth value its class test and text form, and turns words into a bool by
 * trimming first and then matching the whole rest.
 */
#include "foundation/Boolean.h"

#include "foundation/Exception.h"
#include "foundation/String.h"

#include <cstring>
#include <strings.h>

bool Boolean::instanceOf(const char* className) const {
    return (className != nullptr && std::strcmp(className, "Boolean") == 0) ||
           Object::instanceOf(className);
}

String* Boolean::toString() const {
    return new String(value ? "true" : "false");
}

bool parseBoolean(const char* text) {
    const char* begin = text;
    while (*begin == ' ' || *begin == '\t')
        begin++;
    size_t n = std::strlen(begin);
    while (n > 0 && (begin[n - 1] == ' ' || begin[n - 1] == '\t'))
        n--;
    auto is = [&](const char* word) {
        // Trailing blanks are still in the text, so the length decides: "on " has n = 2 and
        // matches, "one" has 3 and does not.
        return std::strlen(word) == n && strncasecmp(begin, word, n) == 0;
    };
    if (is("1") || is("on") || is("true"))
        return true;
    if (is("0") || is("off") || is("false"))
        return false;
    throw new Exception("invalid boolean");
}
