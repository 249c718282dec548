/*
 * Walks a path from the root one name at a time, with the names still to visit in a queue and the
 * link-free path so far in a string. A symbolic link puts the names of its target at the front of
 * that queue, so links inside links go through the same loop and the same owner check.
 */
#include "web/WebFiles.h"

#include <climits>
#include <deque>
#include <unistd.h>

namespace {
void pushParts(std::deque<std::string>& parts, const std::string& path) {
    std::deque<std::string> front;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            front.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    parts.insert(parts.begin(), front.begin(), front.end());
}
} // namespace

std::string resolvedThroughTrustedLinks(const std::string& path, uid_t serverUid) {
    std::deque<std::string> parts;
    pushParts(parts, path);
    std::string current;
    int links = 0;
    while (!parts.empty()) {
        std::string part = parts.front();
        parts.pop_front();
        if (part == ".")
            continue;
        // Links before it are already resolved, so this leaves the real directory; at the root it
        // stays put.
        if (part == "..") {
            size_t slash = current.rfind('/');
            current = slash == std::string::npos ? "" : current.substr(0, slash);
            continue;
        }
        std::string next = current + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) {
            // Nothing there: the rest stays as it is.
            current = next;
            for (const std::string& rest : parts)
                current += "/" + rest;
            return current;
        }
        if (!S_ISLNK(st.st_mode)) {
            current = next;
            continue;
        }
        // The count covers the whole walk, so a circle of links ends at the 41st.
        if ((st.st_uid != 0 && st.st_uid != serverUid) || ++links > 40)
            return "";
        char target[PATH_MAX];
        ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return "";
        std::string link(target, static_cast<size_t>(n));
        // A relative target continues from the directory that holds the link, as `current` does
        // not include the link's own name: with /a/l pointing to b, /a/b is looked at next.
        if (link[0] == '/')
            current.clear();
        pushParts(parts, link);
    }
    return current.empty() ? "/" : current;
}
