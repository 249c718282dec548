/*
 * Stores text as a counted byte array without a terminating NUL, so the methods work from count
 * and never search for an end. The insert overloads turn their argument into bytes and end in the
 * one that takes an offset and a length, which clamps the position, makes room and moves the tail.
 * Constructors finish with created(), which counts live buffers and reports when their number
 * passes a moving limit. Bad indices in charAt(), setCharAt() and substring() throw a
 * heap-allocated Exception.
 */
#include "foundation/StringBuffer.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

std::atomic<long long> StringBuffer::live{0};
std::atomic<long long> StringBuffer::total{0};
std::atomic<long long> StringBuffer::warnAbove{100};

namespace {
std::atomic<Log*> diagnosticLog{nullptr};

// Cleared at exit before the globals go, so late diagnostics are dropped.
struct DiagnosticLogGuard {
    ~DiagnosticLogGuard() { diagnosticLog.store(nullptr); }
} diagnosticLogGuard;
} // namespace

void setDiagnosticLog(Log* log) {
    diagnosticLog.store(log);
}

void diagnosticMessage(const char* text) {
    // Loaded once, so the null test and the call use the same pointer even if the log is replaced
    // meanwhile.
    Log* log = diagnosticLog.load();
    if (log != nullptr)
        log->log(1, text);
}

// Values below 1 are replaced; a positive increment is what lets the loop in ensureRoom() end.
StringBuffer::StringBuffer(int capacity_, int increment_)
    : chars(nullptr), count(0), capacity(capacity_ > 0 ? capacity_ : 1),
      increment(increment_ > 0 ? increment_ : 16) {
    chars = new char[capacity];
    created();
}

StringBuffer::StringBuffer(const char* text)
    : chars(nullptr), count(0), capacity(16), increment(16) {
    if (text == nullptr)
        text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    if (n > capacity)
        capacity = n;
    chars = new char[capacity];
    std::memcpy(chars, text, n);
    count = n;
    created();
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : chars(nullptr), count(other.count), capacity(other.capacity > 0 ? other.capacity : 1),
      increment(other.increment) {
    chars = new char[capacity];
    std::memcpy(chars, other.chars, count);
    created();
}

StringBuffer& StringBuffer::operator=(const StringBuffer& other) {
    // Without this test a self-assignment would lose the text, since count is set to 0 first.
    if (this != &other) {
        count = 0;
        append(other.chars, other.count);
    }
    return *this;
}

StringBuffer::~StringBuffer() {
    delete[] chars;
    live.fetch_sub(1);
}

// The 101st live buffer exceeds the first limit of 100, which then becomes 200. Of several threads
// that read the same limit only one wins the exchange and reports; the limit is not lowered again
// when buffers go.
void StringBuffer::created() {
    long long now = live.fetch_add(1) + 1;
    long long all = total.fetch_add(1) + 1;
    long long limit = warnAbove.load();
    if (now > limit && warnAbove.compare_exchange_strong(limit, limit + 100)) {
        char text[128];
        std::snprintf(text, sizeof text, "StringBuffer: no = %lld existing = %lld", all, now);
        diagnosticMessage(text);
    }
}

// Grows in whole increments: with capacity 16, count 10, increment 16 and 30 more bytes, 32 leaves
// only 22 free, so 48 is taken. Growing frees the old array, and pointers from data() become
// invalid.
void StringBuffer::ensureRoom(int extra) {
    if (capacity - count >= extra)
        return;
    int newCapacity = capacity;
    while (newCapacity - count < extra)
        newCapacity += increment;
    char* grown = new char[newCapacity];
    std::memcpy(grown, chars, count);
    delete[] chars;
    chars = grown;
    capacity = newCapacity;
}

char StringBuffer::charAt(int i) const {
    if (i < 0 || i >= count)
        throw new Exception("StringBuffer::charAt: index = %d, len = %d", i, count);
    return chars[i];
}

void StringBuffer::setCharAt(int i, char c) {
    if (i < 0 || i >= count)
        throw new Exception("StringBuffer::setCharAt: index = %d, len = %d", i, count);
    chars[i] = c;
}

StringBuffer* StringBuffer::substring(int begin, int end) const {
    if (begin < 0 || begin > end || end > count)
        throw new Exception("StringBuffer::substring: beginIndex = %d, endIndex = %d, len = %d",
                            begin, end, count);
    // An empty range is allowed and gives an empty buffer, whose capacity must still be at least
    // 1.
    auto* result = new StringBuffer(end - begin > 0 ? end - begin : 1, increment);
    result->append(chars + begin, end - begin);
    return result;
}

// Positions outside the text are clamped to its ends; a null source or a length below 1 changes
// nothing. Inserting "XY" at 1 into "abcd" moves "bcd" from 1 to 3 and gives "aXYbcd".
StringBuffer& StringBuffer::insert(int at, const char* bytes, int offset, int n) {
    if (at < 0)
        at = 0;
    if (at > count)
        at = count;
    if (bytes == nullptr || n <= 0)
        return *this;
    // The source may lie inside this buffer; copy it out before moving the tail.
    bool inside = bytes + offset >= chars && bytes + offset < chars + capacity;
    char* copy = nullptr;
    if (inside) {
        copy = new char[n];
        std::memcpy(copy, bytes + offset, n);
        bytes = copy;
        offset = 0;
    }
    ensureRoom(n);
    // Needs the room made above, and memmove because the old and new place of the tail can
    // overlap.
    std::memmove(chars + at + n, chars + at, count - at);
    std::memcpy(chars + at, bytes + offset, n);
    count += n;
    delete[] copy;
    return *this;
}

StringBuffer& StringBuffer::insert(int at, char c) {
    return insert(at, &c, 0, 1);
}

StringBuffer& StringBuffer::insert(int at, const char* text) {
    if (text == nullptr)
        text = "<null>";
    return insert(at, text, 0, static_cast<int>(std::strlen(text)));
}

StringBuffer& StringBuffer::insert(int at, int value) {
    // The longest value, "-2147483648", takes 11 characters and the NUL.
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", value);
    return insert(at, text, 0, n);
}

StringBuffer& StringBuffer::insert(int at, long long value) {
    // The longest value takes 20 characters and the NUL.
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lld", value);
    return insert(at, text, 0, n);
}

// Removing 1 to 3 from "abcdef" moves "def" to 1 and leaves "adef"; the capacity stays.
StringBuffer& StringBuffer::remove(int from, int to) {
    if (from < 0)
        from = 0;
    if (to > count)
        to = count;
    if (from >= to)
        return *this;
    std::memmove(chars + from, chars + to, count - to);
    count -= to - from;
    return *this;
}

bool StringBuffer::startsWith(const char* text) const {
    int n = static_cast<int>(std::strlen(text));
    // The length is tested first, so memcmp stays within the characters in use.
    return n <= count && std::memcmp(chars, text, n) == 0;
}

bool StringBuffer::endsWith(const char* text) const {
    int n = static_cast<int>(std::strlen(text));
    return n <= count && std::memcmp(chars + count - n, text, n) == 0;
}

bool StringBuffer::equals(const char* text) const {
    // Matches the constructor, which stores "<null>" for a null text.
    if (text == nullptr)
        text = "<null>";
    int n = static_cast<int>(std::strlen(text));
    return n == count && std::memcmp(chars, text, n) == 0;
}

bool StringBuffer::equals(const StringBuffer& other) const {
    return other.count == count && std::memcmp(chars, other.chars, count) == 0;
}

bool StringBuffer::equalsIgnoreCase(const char* text) const {
    int n = static_cast<int>(std::strlen(text));
    return n == count && strncasecmp(chars, text, n) == 0;
}

// An empty text is found at the start position, if that is not beyond the end.
int StringBuffer::indexOf(const char* text, int from) const {
    int n = static_cast<int>(std::strlen(text));
    if (from < 0)
        from = 0;
    for (int i = from; i + n <= count; i++)
        if (std::memcmp(chars + i, text, n) == 0)
            return i;
    return -1;
}

int StringBuffer::lastIndexOf(const char* text) const {
    int n = static_cast<int>(std::strlen(text));
    // A text longer than the buffer makes the start negative, so the loop is skipped and -1
    // results.
    for (int i = count - n; i >= 0; i--)
        if (std::memcmp(chars + i, text, n) == 0)
            return i;
    return -1;
}
