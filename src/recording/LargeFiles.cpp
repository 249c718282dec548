// Files of 4 GiB and more. One ISO 9660 extent holds at most 4 GiB less one byte, so
// such a file needs an image tool that stores it whole, and a medium it fits on.
//
// genisoimage (the Debian mkisofs) does it with "-allow-limited-size -udf": the
// file's bytes lie in one run, its UDF entry has the true size and its ISO 9660 entry
// the size modulo 4 GiB. xorrisofs, and the mkisofs of cdrtools 3, write ISO 9660
// level 3, whose multi-extent entries give the true size in ISO 9660 itself; there
// "-iso-level 3" is the one option. Either is chosen by the version of the configured
// mkisofs, and only for a session that holds such a file: every other image stays as
// it always was. Any other mkisofs cannot, and such a session is refused before a
// drive is reserved, as is one meant for a CD.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "protocol/Server.h"

#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

constexpr long long largeFileBytes = 4LL << 30;
// Deeper than this a tree of followed links is taken for a loop.
constexpr int maxDepth = 64;

// The path (below the session directory) of the first file of 4 GiB or more under
// `dir`; links are followed, as mkisofs follows them. Empty when there is none.
std::string firstLargeFile(const std::string& dir, const std::string& shown, int depth,
                           std::set<std::pair<dev_t, ino_t>>& seen) {
    if (depth > maxDepth)
        return "";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return "";
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        std::string relative = shown.empty() ? name : shown + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_size >= largeFileBytes)
            return relative;
        if (S_ISDIR(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second) {
            std::string found = firstLargeFile(path, relative, depth + 1, seen);
            if (!found.empty())
                return found;
        }
    }
    return "";
}

enum class LargeFileStyle { cannot, limitedSizeUdf, isoLevel3 };

LargeFileStyle styleOf(const std::string& version) {
    if (version.rfind("genisoimage", 0) == 0)
        return LargeFileStyle::limitedSizeUdf;
    // xorrisofs names itself, or "mkisofs 2.01-Emulation".
    if (version.find("xorriso") != std::string::npos ||
        version.find("Emulation") != std::string::npos)
        return LargeFileStyle::isoLevel3;
    if (version.rfind("mkisofs ", 0) == 0 && version.size() > 8 && version[8] >= '3' &&
        version[8] <= '9')
        return LargeFileStyle::isoLevel3;
    return LargeFileStyle::cannot;
}

} // namespace

String Server::largeFileOfSession() {
    std::vector<String> items = sessionItemPaths();
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> roots;
    if (!items.empty())
        roots.emplace_back(items.front().cString());
    String defaults = theConfig.getDirectory("defaultFilesDir");
    if (!defaults.isEmpty())
        roots.emplace_back(defaults.cString());
    for (const std::string& root : roots) {
        struct stat st;
        if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        std::string found = firstLargeFile(root, "", 0, seen);
        if (!found.empty())
            return String(found.c_str());
    }
    return String("");
}

void Server::addLargeFileArgs(Process& mkisofs) {
    String large = largeFileOfSession();
    if (large.isEmpty())
        return;
    theLog.log(3, emptyString.append("Server::addLargeFileArgs ")->append(&large));
    switch (styleOf(theConfig.mkisofsText.cString())) {
    case LargeFileStyle::limitedSizeUdf:
        mkisofs.addArg("-allow-limited-size");
        mkisofs.addArg("-udf");
        break;
    case LargeFileStyle::isoLevel3:
        mkisofs.addArg("-iso-level");
        mkisofs.addArg("3");
        break;
    case LargeFileStyle::cannot:
        break;
    }
}

void Server::refuseLargeFiles() {
    String large = largeFileOfSession();
    if (large.isEmpty())
        return;
    std::string medium = mediumRules().medium.cString();
    // No medium asked for means CD-R to the queues.
    if (medium.empty() || medium.rfind("CD", 0) == 0)
        throw new Exception("%s is 4 GiB or larger: it fits on no CD, choose a DVD or BD medium",
                            large.cString());
    if (styleOf(theConfig.mkisofsText.cString()) == LargeFileStyle::cannot)
        throw new Exception("%s is 4 GiB or larger, which %s cannot store; configure genisoimage "
                            "or xorrisofs as mkisofs",
                            large.cString(), theConfig.mkisofsText.cString());
}
