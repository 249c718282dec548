#pragma once

#include <string>
#include <vector>

// The words of a text separated by blanks, tabs or line ends (null: none), as the
// free-form tool arguments, version lines, history lines and forwarded client lines
// are split.
std::vector<std::string> splitWords(const char* text);
