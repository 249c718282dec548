#pragma once

#include "foundation/Object.h"
#include "foundation/StringBuffer.h"

#include <atomic>
#include <cstdint>

// Text value. Concatenation chains start on `emptyString`: the first append
// there creates one temporary heap String, the following appends extend it in
// place, and the receiver of the chain (the log, an Exception, String::free)
// deletes it.
class String : public Object {
public:
    String();
    String(const char* text); // null gives "<null>"
    String(const String& other);
    explicit String(String* heap); // takes over a heap String and deletes it
    explicit String(const StringBuffer& buffer);
    explicit String(StringBuffer* buffer); // adopts the buffer
    String& operator=(const String& other);
    ~String() override;

    bool instanceOf(const char* className) const override;
    String* toString() const override;

    int length() const;
    char charAt(int i) const;
    // NUL-terminated text, cached until the next change.
    const char* cString() const;
    bool equals(const char* text) const;
    bool equals(const String& other) const;
    bool equalsIgnoreCase(const char* text) const;
    bool startsWith(const char* text) const;
    bool endsWith(const char* text) const;
    // Case-insensitive for ASCII letters; the sign gives the order.
    int compareTo(const char* text) const;
    int indexOf(const char* text, int from = 0) const;
    int lastIndexOf(const char* text) const;
    String* substring(int begin) const;
    String* substring(int begin, int end) const;
    String* replace(char from, char to) const;
    bool isEmpty() const { return length() == 0; }

    String* append(const char* text);
    String* append(const char* bytes, int n);
    String* append(char c);
    String* append(int value);
    String* append(long long value);
    String* append(const String* other);
    String* append(const String& other) { return append(&other); }
    void assign(const char* text);
    void assign(const String* other);
    void assign(const String& other) { assign(&other); }
    // Exchanges the contents with a heap String and deletes that object.
    void take(String* heap);

    bool isTemporary() const { return temporary; }
    const StringBuffer& getBuffer() const { return *buffer; }

    // Deletes a temporary String; anything else is logged as misuse and left alone.
    static void free(String* s);

private:
    static constexpr uint32_t aliveMarker = 0x12488421;

    String* target();
    void changed();

    StringBuffer* buffer;
    // Made by the first cString() after a change. Threads that only read a String (the
    // configuration's, say) may ask for it at the same moment: the first copy to be
    // published is kept.
    mutable std::atomic<char*> cached;
    bool temporary;
    uint32_t marker;
};

// The process-wide empty String on which every concatenation chain starts.
extern String& emptyString;
