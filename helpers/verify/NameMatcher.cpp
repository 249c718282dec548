#include "NameMatcher.h"

#include <algorithm>
#include <tuple>

namespace {

struct Split {
    std::string base;
    std::string extension;
};

Split split(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return {name, ""};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::string NameMatcher::plainName(const std::string& sourceName) {
    std::string name;
    size_t lastDot = sourceName.rfind('.');
    for (size_t i = 0; i < sourceName.size(); i++) {
        unsigned char c = static_cast<unsigned char>(sourceName[i]);
        if (c >= 'a' && c <= 'z')
            c = static_cast<unsigned char>(c - 'a' + 'A');
        bool kept = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    (c == '.' && i == lastDot && i > 0);
        name += kept ? static_cast<char>(c) : '_';
    }
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    return name;
}

bool NameMatcher::same(const SourceEntry& source, const IsoEntry& disc) const {
    if (source.name == disc.name || (!disc.otherName.empty() && source.name == disc.otherName))
        return true;
    return treeNaming == IsoNaming::Plain && plainName(source.name) == disc.name;
}

// 3: the disc name is the source name cut short; 2: cut short and numbered to stay
// unique; 1: only the base fits (the extension was rewritten, as .tar.gz to .TGZ); 0: no.
// Rock Ridge names are exact, and Joliet ones are only ever cut.
int NameMatcher::likeness(const SourceEntry& source, const IsoEntry& disc) const {
    if (source.directory != disc.directory || treeNaming == IsoNaming::RockRidge)
        return 0;
    if (treeNaming == IsoNaming::Joliet) {
        for (const std::string* name : {&disc.name, &disc.otherName})
            if (!name->empty() && startsWith(source.name, *name))
                return 3;
        return 0;
    }
    Split s = split(plainName(source.name));
    Split d = split(plainName(disc.name));
    bool extensionFits = startsWith(s.extension, d.extension);
    if (!d.base.empty() && startsWith(s.base, d.base))
        return extensionFits ? 3 : 1;
    size_t stem = d.base.find_last_not_of("0123456789");
    if (stem == std::string::npos || stem + 1 == d.base.size())
        return 0;
    if (startsWith(s.base, d.base.substr(0, stem + 1)))
        return extensionFits ? 2 : 1;
    return 0;
}

std::vector<int> NameMatcher::match(const std::vector<SourceEntry>& source,
                                    const std::vector<IsoEntry>& disc) const {
    std::vector<int> found(source.size(), -1);
    std::vector<bool> taken(disc.size(), false);
    for (size_t i = 0; i < source.size(); i++) {
        for (size_t j = 0; j < disc.size(); j++) {
            if (!taken[j] && same(source[i], disc[j])) {
                found[i] = static_cast<int>(j);
                taken[j] = true;
                break;
            }
        }
    }

    // What is left is paired best fit first, so that a shortened name goes to the source
    // name it was cut from rather than to the first one that would also fit.
    using Pair = std::tuple<int, int, size_t, size_t>; // likeness, same size, source, disc
    std::vector<Pair> pairs;
    for (size_t i = 0; i < source.size(); i++) {
        if (found[i] >= 0)
            continue;
        for (size_t j = 0; j < disc.size(); j++) {
            if (taken[j])
                continue;
            int score = likeness(source[i], disc[j]);
            if (score > 0)
                pairs.emplace_back(score, source[i].size == disc[j].size ? 1 : 0, i, j);
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) > std::tie(std::get<0>(b), std::get<1>(b));
    });
    for (const Pair& p : pairs) {
        size_t i = std::get<2>(p), j = std::get<3>(p);
        if (found[i] < 0 && !taken[j]) {
            found[i] = static_cast<int>(j);
            taken[j] = true;
        }
    }
    return found;
}
