/*
 * Holds a text in one owned StringBuffer and passes most of the work on to it, adding ownership
 * rules, a cached C string and concatenation chains. An append first calls target(), which picks
 * the string to extend and drops its cached text, and then writes to the buffer. The assign and
 * take methods call changed() for the same reason: cString() returns the cached copy without
 * comparing it with the buffer. toString(), substring() and replace() return new heap objects that
 * are not marked temporary.
 */
#include "foundation/String.h"

#include "foundation/Immortal.h"
#include "foundation/Log.h"

#include <cctype>
#include <cstring>

namespace {
// The early priority builds this String before static objects of default priority, so their
// constructors can already start chains on emptyString.
__attribute__((init_priority(101))) Immortal<String> emptyHolder;
} // namespace
String& emptyString = emptyHolder.value;

String::String()
    : buffer(new StringBuffer(16, 16)), cached(nullptr), temporary(false), marker(aliveMarker) {}

String::String(const char* text)
    : buffer(new StringBuffer(text)), cached(nullptr), temporary(false), marker(aliveMarker) {}

// Copies the characters but neither the cache nor the temporary flag, so String::free() does not
// accept a copy of a temporary one.
String::String(const String& other)
    : Object(), buffer(new StringBuffer(*other.buffer)), cached(nullptr), temporary(false),
      marker(aliveMarker) {}

String::String(String* heap)
    : buffer(nullptr), cached(nullptr), temporary(false), marker(aliveMarker) {
    if (heap == nullptr) {
        buffer = new StringBuffer("<null>");
        return;
    }
    buffer = heap->buffer;
    // The heap object gets a small replacement buffer, because its destructor deletes whatever
    // buffer it holds and would otherwise free the one just taken.
    heap->buffer = new StringBuffer(1, 16);
    delete heap;
}

String::String(const StringBuffer& source)
    : buffer(new StringBuffer(source)), cached(nullptr), temporary(false), marker(aliveMarker) {}

String::String(StringBuffer* adopted)
    : buffer(adopted != nullptr ? adopted : new StringBuffer(16, 16)), cached(nullptr),
      temporary(false), marker(aliveMarker) {}

String& String::operator=(const String& other) {
    assign(&other);
    return *this;
}

String::~String() {
    // An object without the alive marker is only reported; its pointers are not touched.
    if (marker != aliveMarker) {
        diagnosticMessage("tried to free invalid String");
        return;
    }
    delete buffer;
    delete[] cached.exchange(nullptr);
    buffer = nullptr;
    marker = 0;
}

bool String::instanceOf(const char* className) const {
    return (className != nullptr && std::strcmp(className, "String") == 0) ||
           Object::instanceOf(className);
}

String* String::toString() const {
    return new String(*this);
}

int String::length() const {
    return buffer->length();
}

char String::charAt(int i) const {
    return buffer->charAt(i);
}

// The result belongs to this String and dies with it or at its next change. The acquire load pairs
// with the publishing exchange, so a reader that sees the pointer also sees the finished
// characters.
const char* String::cString() const {
    char* text = cached.load(std::memory_order_acquire);
    if (text != nullptr)
        return text;
    int n = buffer->length();
    char* fresh = new char[n + 1];
    std::memcpy(fresh, buffer->data(), n);
    fresh[n] = '\0';
    // Another reader may have published its copy meanwhile: that one stays.
    if (cached.compare_exchange_strong(text, fresh, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
        return fresh;
    // The failed exchange has put the winner's pointer into text, so only the unpublished copy is
    // deleted.
    delete[] fresh;
    return text;
}

bool String::equals(const char* text) const {
    return buffer->equals(text);
}
bool String::equals(const String& other) const {
    return buffer->equals(*other.buffer);
}
// A null text matches nothing here, whereas equals() treats null as "<null>".
bool String::equalsIgnoreCase(const char* text) const {
    return text != nullptr && buffer->equalsIgnoreCase(text);
}
bool String::startsWith(const char* text) const {
    return buffer->startsWith(text);
}
bool String::endsWith(const char* text) const {
    return buffer->endsWith(text);
}

// Past its end this string counts as 0, so a prefix sorts first: "ab" against "ABC" gives 0 - 'c'
// = -99. The text must not be null.
int String::compareTo(const char* text) const {
    const char* mine = buffer->data();
    int n = buffer->length();
    int i = 0;
    for (;; i++) {
        int a = i < n ? static_cast<unsigned char>(mine[i]) : 0;
        int b = static_cast<unsigned char>(text[i]);
        if (a >= 'A' && a <= 'Z')
            a += 'a' - 'A';
        if (b >= 'A' && b <= 'Z')
            b += 'a' - 'A';
        if (i >= n && b == 0)
            return 0;
        if (a != b || b == 0 || i >= n)
            return a - b;
    }
}

int String::indexOf(const char* text, int from) const {
    return buffer->indexOf(text, from);
}
int String::lastIndexOf(const char* text) const {
    return buffer->lastIndexOf(text);
}

String* String::substring(int begin) const {
    return substring(begin, buffer->length());
}

// The buffer's substring is adopted, not copied again; a bad range throws there before a String is
// made.
String* String::substring(int begin, int end) const {
    return new String(buffer->substring(begin, end));
}

String* String::replace(char from, char to) const {
    auto* result = new String(*this);
    for (int i = 0; i < result->buffer->length(); i++)
        if (result->buffer->data()[i] == from)
            result->buffer->setCharAt(i, to);
    return result;
}

// The string a chain appends to: a fresh temporary one when the chain starts on emptyString.
String* String::target() {
    if (this == &emptyString) {
        auto* s = new String();
        // This flag is what later allows String::free() to delete the chain's result.
        s->temporary = true;
        return s;
    }
    changed();
    return this;
}

// Must run with every change of the buffer; pointers handed out by cString() are invalid
// afterwards.
void String::changed() {
    delete[] cached.exchange(nullptr);
}

String* String::append(const char* text) {
    String* s = target();
    s->buffer->insert(s->buffer->length(), text);
    return s;
}

String* String::append(const char* bytes, int n) {
    String* s = target();
    s->buffer->append(bytes, n);
    return s;
}

String* String::append(char c) {
    String* s = target();
    s->buffer->insert(s->buffer->length(), c);
    return s;
}

String* String::append(int value) {
    String* s = target();
    s->buffer->insert(s->buffer->length(), value);
    return s;
}

String* String::append(long long value) {
    String* s = target();
    s->buffer->insert(s->buffer->length(), value);
    return s;
}

String* String::append(const String* other) {
    if (other == nullptr)
        return append("<null>");
    // Appending a string to itself must read the text before it grows.
    if (other == this) {
        String copy(*other);
        // The copy is a different object, so this call passes the self test, and its characters
        // are already copied when it goes out of scope.
        return append(&copy);
    }
    String* s = target();
    s->buffer->append(other->buffer->data(), other->buffer->length());
    return s;
}

void String::assign(const char* text) {
    // The shared start of all chains has to stay empty, so assigning to it does nothing.
    if (this == &emptyString)
        return;
    changed();
    buffer->clear();
    buffer->insert(0, text);
}

void String::assign(const String* other) {
    if (other == this || other == nullptr || this == &emptyString)
        return;
    changed();
    buffer->clear();
    buffer->append(other->buffer->data(), other->buffer->length());
}

void String::take(String* heap) {
    if (heap == nullptr || heap == this)
        return;
    changed();
    StringBuffer* mine = buffer;
    buffer = heap->buffer;
    // After the swap the heap object owns the old buffer, and deleting it frees that one.
    heap->buffer = mine;
    delete heap;
}

void String::free(String* s) {
    if (s == nullptr)
        return;
    if (s->temporary && s->marker == aliveMarker) {
        delete s;
        return;
    }
    // The report is itself a temporary chain, and it is deleted directly once the message is
    // written.
    String* text = emptyString.append("String::free: non-tmp string:")
                       ->append(" <")
                       ->append(s->cString())
                       ->append(">");
    diagnosticMessage(text->cString());
    delete text;
}
