// Which programs the server may run: none that a client or another local user could
// have put in place or could change.
#include "config/Config.h"

#include "foundation/Exception.h"
#include "foundation/Path.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

std::string resolvedPath(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

bool isBelow(const std::string& path, const std::string& dir) {
    if (dir.empty() || dir == "/")
        return false;
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// "/", then every longer prefix of the absolute `path` up to the path itself.
std::vector<std::string> prefixes(const std::string& path) {
    std::vector<std::string> all = {"/"};
    for (size_t i = 1; i <= path.size(); i++)
        if (i == path.size() || path[i] == '/')
            if (path[i - 1] != '/')
                all.push_back(path.substr(0, i));
    return all;
}

// The first part of `path` (a directory above it or the file itself) that somebody
// other than root and `uid` could change; empty when there is none. A directory that
// others may write to but with the sticky bit protects entries of root and `uid`.
std::string changeablePart(const std::string& path, uid_t uid) {
    std::vector<std::string> parts = prefixes(path);
    for (size_t i = 0; i < parts.size(); i++) {
        struct stat st;
        if (lstat(parts[i].c_str(), &st) != 0)
            return "";
        // A link cannot be changed in place: the directory that holds it was checked,
        // and where it leads is checked on the resolved path.
        if (S_ISLNK(st.st_mode))
            continue;
        bool trustedOwner = st.st_uid == 0 || st.st_uid == uid;
        if (!trustedOwner)
            return parts[i];
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
            continue;
        bool last = i + 1 == parts.size();
        struct stat next;
        if (!last && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 &&
            lstat(parts[i + 1].c_str(), &next) == 0 && (next.st_uid == 0 || next.st_uid == uid))
            continue;
        return parts[i];
    }
    return "";
}

} // namespace

std::string Config::programRefusal(const char* program) {
    std::string path = program;
    if (path.empty() || path[0] != '/')
        return "";
    std::string real = resolvedPath(path);
    if (real.empty())
        return ""; // nothing there to run; the run fails on its own
    // Where clients put files, and the modes they ask for are kept.
    for (const char* name : {"spoolDir", "exportDir", "projectsDir", "httpDir"}) {
        std::string dir;
        try {
            dir = resolvedPath(getDirectory(name).cString());
        } catch (Exception* e) {
            delete e;
            continue;
        }
        if (isBelow(real, dir))
            return "The program " + path + " lies below the " + name + " " + dir +
                   ", where clients put files: it is not run";
    }
    uid_t server = static_cast<uid_t>(uid);
    std::string given = stripTrailingSlashes(path.c_str()).cString();
    for (const std::string& checked : {given, real}) {
        std::string part = changeablePart(checked, server);
        if (!part.empty())
            return "The program " + path + " is not run: " + part +
                   " may be changed by users other than root and " + user.cString();
    }
    return "";
}

void Config::checkProgram(const char* path) {
    std::string refusal = programRefusal(path);
    if (!refusal.empty())
        throw new Exception(emptyString.append(refusal.c_str()),
                            emptyString.append(programHelpPage));
}

bool Config::isProgramItem(const char* name) {
    size_t n = strlen(name);
    return n > 4 && strcasecmp(name + n - 4, "Path") == 0;
}
