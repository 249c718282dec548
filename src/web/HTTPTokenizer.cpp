/*
 * Splits a request head into words and line ends; colon and comma are words of their own, and
 * next() draws its characters through read(), which serves the pushed-back one first.
 */
#include "web/HTTPTokenizer.h"

#include "foundation/InputStream.h"

int HTTPTokenizer::read() {
    if (pushed != -2) {
        int c = pushed;
        pushed = -2;
        return c;
    }
    if (in->available() == 0) {
        // Measured against one fixed deadline, so single bytes sent slowly do not extend the time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !in->waitForInput(static_cast<int>(left)))
            return -1;
    }
    return in->read();
}

void HTTPTokenizer::giveBack() {
    if (pushed >= 0)
        in->unread();
    pushed = -2;
}

HTTPTokenizer::Kind HTTPTokenizer::next() {
    current.clear();
    int c;
    // Characters of code 32 and below other than CR and LF separate tokens.
    do {
        c = read();
    } while (c >= 0 && c <= 32 && c != '\r' && c != '\n');
    if (c < 0)
        return endOfInput;
    if (c == '\n')
        return endOfLine;
    if (c == '\r') {
        // A CR alone also ends the line; the character after it starts the next token.
        int after = read();
        if (after != '\n' && after >= 0)
            pushBack(after);
        return endOfLine;
    }
    if (c == ':' || c == ',') {
        current = static_cast<char>(c);
        return word;
    }
    while (c > 32) {
        if (c == ':' || c == ',') {
            pushBack(c);
            return word;
        }
        // Longer words are cut, but their rest is still consumed so that it does not appear as
        // another token.
        if (static_cast<int>(current.size()) < maxWord)
            current += static_cast<char>(c);
        c = read();
    }
    if (c < 0)
        return endOfInput;
    pushBack(c);
    return word;
}
