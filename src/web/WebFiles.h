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
