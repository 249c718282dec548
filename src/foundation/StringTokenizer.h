#pragma once

// Splits a text at a set of delimiter characters. Tokens point into a working
// copy and stay valid as long as the tokenizer lives.
class StringTokenizer {
public:
    StringTokenizer(const char* text, const char* delimiters);
    StringTokenizer(const StringTokenizer&) = delete;
    StringTokenizer& operator=(const StringTokenizer&) = delete;
    ~StringTokenizer();

    // A non-empty argument replaces the delimiter set. Throws NoSuchElementException*
    // at the end of the text.
    const char* nextToken(const char* delimiters = nullptr);
    bool hasMoreTokens() const;

private:
    bool isDelimiter(char c) const;

    char* text;
    char* work;
    char* delimiters;
    int position;
    int size;
};
