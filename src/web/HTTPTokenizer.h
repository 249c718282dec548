#pragma once

#include <chrono>
#include <string>

class InputStream;

// Reads an HTTP request token by token, one character at a time with one
// character of push-back.
class HTTPTokenizer {
public:
    enum Kind { endOfLine, endOfInput, word };
    static constexpr int maxWord = 1024;

    // The whole request head must arrive within `waitMillis`; a client that stops
    // sending before is treated as if its input had ended.
    HTTPTokenizer(InputStream* in, int waitMillis)
        : in(in),
          deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMillis)) {}

    Kind next();
    const std::string& text() const { return current; }
    // Gives a pushed-back character back to the stream, so that whoever reads the
    // connection next (the command session) finds the rest of the line.
    void giveBack();

private:
    int read();
    void pushBack(int c) { pushed = c; }

    InputStream* in;
    std::chrono::steady_clock::time_point deadline;
    int pushed = -2; // -2: nothing pushed back
    std::string current;
};
