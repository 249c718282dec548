/*
 * Cleans, joins and tests file paths, with joinPath relying on stripTrailingSlashes for its base.
 */
#include "foundation/Path.h"

#include <sys/stat.h>

String stripTrailingSlashes(const char* path) {
    std::string p = path != nullptr ? path : "";
    // Stopping at one character keeps the root: "///" becomes "/", while "/a//" becomes "/a".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return String(p.c_str());
}

std::string joinPath(const std::string& dir, const char* name) {
    std::string base = stripTrailingSlashes(dir.c_str()).cString();
    // Appended piece by piece: g++ 12 warns wrongly (-Wrestrict) about "/" + string.
    if (base != "/")
        base += '/';
    base += name;
    return base;
}

bool pathExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}
