#pragma once

#include <atomic>
#include <cstdint>

class Log;

// Growable character array. Characters are stored as bytes; indices count bytes,
// and text is never decoded.
class StringBuffer {
public:
    explicit StringBuffer(int capacity = 16, int increment = 16);
    explicit StringBuffer(const char* text);
    StringBuffer(const StringBuffer& other);
    StringBuffer& operator=(const StringBuffer& other);
    ~StringBuffer();

    int length() const { return count; }
    char charAt(int i) const;
    void setCharAt(int i, char c);
    // New heap buffer with the characters begin .. end-1, owned by the caller.
    StringBuffer* substring(int begin, int end) const;

    StringBuffer& insert(int at, char c);
    StringBuffer& insert(int at, const char* text);
    StringBuffer& insert(int at, int value);
    StringBuffer& insert(int at, long long value);
    StringBuffer& insert(int at, const char* bytes, int offset, int n);
    StringBuffer& append(const char* bytes, int n) { return insert(count, bytes, 0, n); }
    // Deletes from..to-1; a `to` beyond the end deletes to the end.
    StringBuffer& remove(int from, int to);
    void clear() { count = 0; }

    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    bool equals(const char* text) const;
    bool equals(const StringBuffer& other) const;
    bool equalsIgnoreCase(const char* text) const;
    int indexOf(const char* text, int from = 0) const;
    int lastIndexOf(const char* text) const;

    // The characters in use; not NUL-terminated.
    const char* data() const { return chars; }

    static long long liveCount() { return live.load(); }
    static long long totalCount() { return total.load(); }

private:
    void created();
    void ensureRoom(int extra);

    char* chars;
    int count;
    int capacity;
    int increment;

    // Statistics only; maintained atomically because buffers live on every thread.
    static std::atomic<long long> live;
    static std::atomic<long long> total;
    static std::atomic<long long> warnAbove;
};

// Receiver of the diagnostics of the String library; null until start-up sets it.
void setDiagnosticLog(Log* log);
// Writes a diagnostic line at level 1 when a log is set (used by String and StringBuffer).
void diagnosticMessage(const char* text);
