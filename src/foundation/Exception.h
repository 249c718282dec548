#pragma once

#include "foundation/String.h"

// Failure report, always thrown as a heap pointer: `throw new Exception(...)`.
// The catcher reads the message (and the help page) and deletes the object.
class Exception {
public:
    // printf-style; at most 4095 characters. Never pass outside text as the format.
    explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Copies the message and frees the argument with String::free.
    explicit Exception(String* message);
    Exception(String* message, String* page);
    virtual ~Exception() = default;

    const String& getMessage() const { return message; }
    // Path of a web page (or an HTML hint) that explains the problem; may be empty.
    const String& getPage() const { return page; }

private:
    String message;
    String page;
};
