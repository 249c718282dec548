#pragma once

#include "foundation/Path.h"
#include "foundation/StringBuffer.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

// Small checks that page serving makes again and again.
inline bool isDirectoryPath(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

inline bool pageContains(const StringBuffer& page, const char* text) {
    return memmem(page.data(), static_cast<size_t>(page.length()), text, strlen(text)) != nullptr;
}

// `path` with every symbolic link on the way resolved, as the kernel would resolve it;
// empty when a link met on the way belongs to somebody other than root and the user
// `serverUid` (a link of another user in the web tree could point anywhere the server
// may read), or when there are too many links. A part that does not exist ends the
// walk: the rest is taken as it stands, and opening it fails.
std::string resolvedThroughTrustedLinks(const std::string& path, uid_t serverUid);
