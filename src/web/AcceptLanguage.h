#pragma once

#include "foundation/String.h"

// The languages a browser accepts, best first: at most 20 entries of a two-letter
// language code, an optional two-letter country code and a quality from 0 to 100.
// An entry of equal quality goes after the entries already present, so the order of
// the header decides among equals.
class AcceptLanguage {
public:
    static constexpr int maxEntries = 20;

    struct Entry {
        char language[2];
        char country[2]; // two blanks when none
        int quality;
        bool hasCountry() const { return country[0] != ' '; }
    };

    AcceptLanguage();
    AcceptLanguage(const AcceptLanguage& other);
    AcceptLanguage& operator=(const AcceptLanguage& other);
    ~AcceptLanguage();

    // Adds one word of an Accept-Language value, such as "en", "de-DE" or
    // "fr_FR;q=0.8"; words that name no language are ignored.
    void add(const char* word);

    int getCount() const { return count; }
    const Entry& get(int i) const { return entries[i]; }
    // "LL" or "LL_CC".
    String localeName(int i) const;

private:
    Entry entries[maxEntries] = {};
    int count = 0;
};
