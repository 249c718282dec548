#pragma once

#include "foundation/Object.h"
#include "foundation/String.h"

#include <memory>

// One typed setting. Its four values are objects of one class (Boolean, Integer
// or String), chosen at registration and changed in place, never replaced.
class ConfigItem {
public:
    // Takes ownership of `prototype`, whose value becomes all four values.
    ConfigItem(const char* name, Object* prototype);
    ConfigItem(const ConfigItem&) = delete;
    ConfigItem& operator=(const ConfigItem&) = delete;

    const String& getName() const { return name; }
    bool isBoolean() const;
    bool isInteger() const;
    bool isString() const;

    Object* defaultValue() const { return values[0].get(); }
    Object* editorValue() const { return values[1].get(); }
    Object* fileValue() const { return values[2].get(); }
    Object* activeValue() const { return values[3].get(); }

    // Parses `text` by the item's type (parseBoolean, parseInteger or the text as it is)
    // into the given value; throws the parser's message.
    static void setFromText(Object* value, const char* text);
    // Copies byte, int or text from one value of this item to another.
    static void copyValue(Object* to, const Object* from);
    // True when both values hold the same byte, int or text.
    static bool sameValue(const Object* a, const Object* b);

    String message;  // HTML note shown next to the field in the editor
    int lineNo = -1; // file line that set the item during the current read

private:
    String name;
    std::unique_ptr<Object> values[4];
};
