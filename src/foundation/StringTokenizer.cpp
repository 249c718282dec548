/*
 * Scans an untouched copy of the text for delimiters and cuts tokens out of a second copy by
 * writing NULs into it. Both copies share one position, so the scan still sees the delimiters that
 * were overwritten.
 */
#include "foundation/StringTokenizer.h"

#include "foundation/NoSuchElementException.h"

#include <cstring>

namespace {
char* copyOf(const char* s) {
    if (s == nullptr)
        s = "";
    size_t n = std::strlen(s);
    char* c = new char[n + 1];
    std::memcpy(c, s, n + 1);
    return c;
}
} // namespace

StringTokenizer::StringTokenizer(const char* text_, const char* delimiters_)
    : text(copyOf(text_)), work(copyOf(text_)), delimiters(copyOf(delimiters_)), position(0),
      size(static_cast<int>(std::strlen(text))) {}

StringTokenizer::~StringTokenizer() {
    delete[] text;
    delete[] work;
    delete[] delimiters;
}

bool StringTokenizer::isDelimiter(char c) const {
    // strchr would also match a NUL, but the callers pass only characters before size.
    return std::strchr(delimiters, c) != nullptr;
}

bool StringTokenizer::hasMoreTokens() const {
    int p = position;
    while (p < size && isDelimiter(text[p]))
        p++;
    return p < size;
}

const char* StringTokenizer::nextToken(const char* newDelimiters) {
    if (newDelimiters != nullptr && *newDelimiters != '\0') {
        delete[] delimiters;
        delimiters = copyOf(newDelimiters);
    }
    // The delimiter that ended the previous token was overwritten in the working
    // copy; it is skipped even when the new delimiter set does not contain it.
    if (position > 0 && position < size && work[position] == '\0')
        position++;
    while (position < size && isDelimiter(text[position]))
        position++;
    if (position >= size)
        throw new NoSuchElementException();
    int start = position;
    while (position < size && !isDelimiter(text[position]))
        position++;
    // For "a,b" split at ",", the first call writes at 1 and returns "a"; the second starts at 2
    // and writes at 3, the place of the existing NUL.
    work[position] = '\0';
    return work + start;
}
