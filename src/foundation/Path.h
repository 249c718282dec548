#pragma once

#include "foundation/String.h"

#include <string>

// Removes trailing "/" characters; a lone "/" stays.
String stripTrailingSlashes(const char* path);

// `name` below `dir` (trailing "/" of `dir` removed; below "/" no second "/").
std::string joinPath(const std::string& dir, const char* name);

// Whether anything exists at `path` (symbolic links followed).
bool pathExists(const std::string& path);
