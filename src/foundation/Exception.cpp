/*
 * Builds the failure report from a format or from String arguments; null ones leave their text
 * empty.
 */
#include "foundation/Exception.h"

#include <cstdarg>
#include <cstdio>

Exception::Exception(const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message.assign(text);
}

Exception::Exception(String* text) {
    if (text != nullptr)
        message.assign(text);
    // Freed only after the copy; the caller must not use the argument again.
    String::free(text);
}

Exception::Exception(String* text, String* help) {
    if (text != nullptr)
        message.assign(text);
    if (help != nullptr)
        page.assign(help);
    String::free(text);
    String::free(help);
}
