/*
 * Turns the words of a browser's language header into a list sorted by falling quality. Adding a
 * word checks it, normalises its case, reads the quality suffix and inserts the entry at its
 * place, so the list is in order after each call and needs no separate sort. Entries are plain
 * characters and numbers, which is why copying and shifting them bytewise works.
 */
#include "web/AcceptLanguage.h"

#include "foundation/Log.h"

#include <cctype>
#include <cstring>

namespace {
bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The quality of ";q=VALUE" as a percentage: the first two digits of the fraction
// count; a value of 0 without fraction digits gives 0, any other value without a
// fraction 100.
int parseQuality(const char* text) {
    // The empty rest of a bare "en" ends up here too and counts as full quality.
    if (std::strncmp(text, ";q=", 3) != 0)
        return 100;
    const char* p = text + 3;
    bool zero = false;
    while (*p == '0') {
        zero = true;
        p++;
    }
    if (p[0] == '.' && isDigit(p[1])) {
        // ";q=0.8" gives 80, ";q=0.05" gives 5 and ";q=0.857" gives 85.
        int quality = (p[1] - '0') * 10;
        if (isDigit(p[2]))
            quality += p[2] - '0';
        return quality;
    }
    if (zero && !isDigit(*p))
        return 0;
    return 100;
}
} // namespace

AcceptLanguage::AcceptLanguage() {
    theLog.logCategory("AcceptLanguage", "%s", "()");
}

AcceptLanguage::AcceptLanguage(const AcceptLanguage& other) : count(other.count) {
    std::memcpy(entries, other.entries, sizeof entries);
    theLog.logCategory("AcceptLanguage", "%s", "()");
}

AcceptLanguage& AcceptLanguage::operator=(const AcceptLanguage& other) {
    theLog.logCategory("AcceptLanguage", "%s", "operator=");
    // Self-assignment would hand memcpy overlapping blocks, which it does not allow.
    if (this != &other) {
        std::memcpy(entries, other.entries, sizeof entries);
        count = other.count;
    }
    return *this;
}

AcceptLanguage::~AcceptLanguage() {
    theLog.logCategory("AcceptLanguage", "~() count = %d", count);
}

void AcceptLanguage::add(const char* word) {
    // The insertion below needs one free slot behind the last entry. Once the list is full, a
    // further word is dropped whatever its quality.
    if (count >= maxEntries || word == nullptr)
        return;
    size_t length = std::strlen(word);
    if (length < 2)
        return;
    Entry entry;
    entry.language[0] = lower(word[0]);
    entry.language[1] = lower(word[1]);
    if (!isLower(entry.language[0]) || !isLower(entry.language[1]))
        return;
    entry.country[0] = entry.country[1] = ' ';
    const char* rest = word + 2;
    if (length > 4 && (word[2] == '-' || word[2] == '_')) {
        entry.country[0] = upper(word[3]);
        entry.country[1] = upper(word[4]);
        if (!isUpper(entry.country[0]) || !isUpper(entry.country[1]))
            return;
        rest = word + 5;
    }
    entry.quality = parseQuality(rest);
    // The strict comparison stops behind equals. With 100, 80 present, a new 80 goes to index 2,
    // while a 90 stops at index 1 and moves the 80 up.
    int at = count;
    while (at > 0 && entries[at - 1].quality < entry.quality)
        at--;
    std::memmove(entries + at + 1, entries + at, sizeof(Entry) * static_cast<size_t>(count - at));
    entries[at] = entry;
    count++;
    theLog.logCategory("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1],
                       entry.country[0], entry.country[1], entry.quality);
}

String AcceptLanguage::localeName(int i) const {
    // The index is not checked: callers keep it from 0 to below getCount().
    const Entry& e = entries[i];
    char text[6] = {e.language[0], e.language[1], 0, 0, 0, 0};
    if (e.hasCountry()) {
        text[2] = '_';
        text[3] = e.country[0];
        text[4] = e.country[1];
    }
    return String(text);
}
