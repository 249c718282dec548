/*
 * Cuts a text into words in one pass, copying each run of characters between separators.
 */
#include "foundation/Words.h"

std::vector<std::string> splitWords(const char* text) {
    std::vector<std::string> result;
    if (text == nullptr)
        return result;
    const char* p = text;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            p++;
        // Trailing separators leave p at the end with nothing after start, so no empty word is
        // added.
        if (p > start)
            result.emplace_back(start, static_cast<size_t>(p - start));
    }
    return result;
}
