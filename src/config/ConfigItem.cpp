/*
 * Keeps one setting as four values of the same type, Boolean, Integer or String, and parses,
 * copies and compares them by that type. The constructor's prototype decides the type, and the
 * static helpers test for it at run time, treating whatever is neither Boolean nor Integer as a
 * String.
 */
#include "config/ConfigItem.h"

#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"

// Takes ownership of the prototype as values[0]; the other three are separate objects, so changing
// one leaves the rest alone.
ConfigItem::ConfigItem(const char* itemName, Object* prototype) : name(itemName) {
    values[0].reset(prototype);
    for (int i = 1; i < 4; i++) {
        if (prototype->instanceOf("Boolean"))
            values[i] = std::make_unique<Boolean>(static_cast<Boolean*>(prototype)->booleanValue());
        else if (prototype->instanceOf("Integer"))
            values[i] = std::make_unique<Integer>(static_cast<Integer*>(prototype)->intValue());
        else
            values[i] = std::make_unique<String>(*static_cast<String*>(prototype));
    }
}

bool ConfigItem::isBoolean() const {
    return values[0]->instanceOf("Boolean");
}
bool ConfigItem::isInteger() const {
    return values[0]->instanceOf("Integer");
}
bool ConfigItem::isString() const {
    return values[0]->instanceOf("String");
}

// Parsing comes before the assignment, so text the parser refuses by throwing leaves the old value
// in place.
void ConfigItem::setFromText(Object* value, const char* text) {
    if (value->instanceOf("Boolean"))
        static_cast<Boolean*>(value)->setValue(parseBoolean(text));
    else if (value->instanceOf("Integer"))
        static_cast<Integer*>(value)->setValue(parseInteger(text));
    else
        static_cast<String*>(value)->assign(text);
}

// Only the target's type is tested and the source is cast to match, so both must have the same
// type, as the values of one item do.
void ConfigItem::copyValue(Object* to, const Object* from) {
    if (to->instanceOf("Boolean"))
        static_cast<Boolean*>(to)->setValue(static_cast<const Boolean*>(from)->booleanValue());
    else if (to->instanceOf("Integer"))
        static_cast<Integer*>(to)->setValue(static_cast<const Integer*>(from)->intValue());
    else
        static_cast<String*>(to)->assign(static_cast<const String*>(from));
}

bool ConfigItem::sameValue(const Object* a, const Object* b) {
    if (a->instanceOf("Boolean"))
        return static_cast<const Boolean*>(a)->booleanValue() ==
               static_cast<const Boolean*>(b)->booleanValue();
    if (a->instanceOf("Integer"))
        return static_cast<const Integer*>(a)->intValue() ==
               static_cast<const Integer*>(b)->intValue();
    return static_cast<const String*>(a)->equals(*static_cast<const String*>(b));
}
