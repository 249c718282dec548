// Typed access to the items' values.
#include "config/Config.h"

#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"

#include <string>

// Never returns null: it throws for an unknown name or another type, which is what makes the
// callers' static_cast valid. Checking the active value is enough for the default too, since an
// item's four values share one class. The accessor name serves only the message.
ConfigItem* Config::typedItem(const char* name, const char* type, const char* accessor) const {
    ConfigItem* item = findItem(name);
    if (item == nullptr)
        throw new Exception("%s does not exist", name);
    if (!item->activeValue()->instanceOf(type))
        throw new Exception("invalid item in %s", accessor);
    return item;
}

// Returns a copy, so a cString() taken from the temporary must not be kept beyond the full
// expression.
String Config::getActiveValue(const char* name) const {
    return *static_cast<String*>(typedItem(name, "String", "getActiveValue")->activeValue());
}

bool Config::getActiveBoolean(const char* name) const {
    return static_cast<Boolean*>(typedItem(name, "Boolean", "getActiveBoolean")->activeValue())
        ->booleanValue();
}

int Config::getActiveInt(const char* name) const {
    return static_cast<Integer*>(typedItem(name, "Integer", "getActiveInt")->activeValue())
        ->intValue();
}

// Lets callers append "/name" without doubling the slash; discoverDevices still treats a result of
// "/" separately.
String Config::getDirectory(const char* name) const {
    return stripTrailingSlashes(getActiveValue(name).cString());
}

String Config::getDefaultValue(const char* name) const {
    return *static_cast<String*>(typedItem(name, "String", "getDefaultValue")->defaultValue());
}

int Config::getDefaultInt(const char* name) const {
    return static_cast<Integer*>(typedItem(name, "Integer", "getDefaultInt")->defaultValue())
        ->intValue();
}

// Shows the file value, not the active one, for example "portNo=12411". The index must be below
// itemCount and is not checked; addItem shifts later entries, so an old index may name another
// item. The caller owns the result.
String* Config::itemToString(int index) const {
    ConfigItem* item = items[index];
    std::string text = std::string(item->getName().cString()) + "=";
    if (item->isBoolean()) {
        text += static_cast<Boolean*>(item->fileValue())->booleanValue() ? "on" : "off";
    } else if (item->isInteger()) {
        text += std::to_string(static_cast<Integer*>(item->fileValue())->intValue());
    } else {
        text += static_cast<String*>(item->fileValue())->cString();
    }
    return new String(text.c_str());
}

bool Config::parseBoolean(const char* text) {
    // Without the "::" the member would call itself without end.
    return ::parseBoolean(text);
}
int Config::parseInteger(const char* text) {
    return ::parseInteger(text);
}
