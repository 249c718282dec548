/*
 * Looks a file name's extension up in the loaded type list and returns the first word of the
 * matching line. The first whole-word match wins; a name without a dot is looked up whole, and an
 * unknown one gets the byte stream type.
 */
#include "config/Config.h"

#include <cstring>
#include <string>

namespace {
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
} // namespace

String Config::contentType(const char* fileName) const {
    std::string name = fileName != nullptr ? fileName : "";
    size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? name : name.substr(dot + 1);
    // An empty extension would match the gap between any two blanks of the file.
    if (extension.empty())
        return String("application/octet-stream");
    std::string text = mimeTypes.cString();
    // Starting at 1 keeps text[at - 1] inside the text.
    for (size_t at = text.find(extension, 1); at != std::string::npos;
         at = text.find(extension, at + 1)) {
        size_t end = at + extension.size();
        // The end of the text ends a word too.
        char after = end < text.size() ? text[end] : ' ';
        if (!isBlank(text[at - 1]) || !(isBlank(after) || after == '\n' || after == '\r'))
            continue;
        size_t lineStart = text.rfind('\n', at);
        lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
        size_t wordEnd = text.find_first_of(" \t", lineStart);
        return String(text.substr(lineStart, wordEnd - lineStart).c_str());
    }
    return String("application/octet-stream");
}
