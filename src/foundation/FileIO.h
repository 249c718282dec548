#pragma once

#include "foundation/String.h"

#include <cstddef>
#include <string>
#include <sys/types.h>

// Writes all bytes, repeating interrupted and short writes; false on any other failure.
bool writeAll(int fd, const char* data, size_t length);
inline bool writeAll(int fd, const std::string& text) {
    return writeAll(fd, text.data(), text.size());
}

// One read(2), repeated while it is interrupted.
ssize_t readRetrying(int fd, void* data, size_t length);

// The whole content of a file; false when it cannot be opened.
bool readWholeFile(const char* path, std::string& text);

// `count` capital letters A to Z from the system's random source, each equally likely
// (generated passwords). Throws "no random source" when the system gives none.
String randomCapitals(int count);
