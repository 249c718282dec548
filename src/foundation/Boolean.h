#pragma once

#include "foundation/Object.h"

class Boolean : public Object {
public:
    explicit Boolean(bool v = false) : value(v) {}
    bool instanceOf(const char* className) const override;
    String* toString() const override;
    bool booleanValue() const { return value; }
    void setValue(bool v) { value = v; }

private:
    bool value;
};

// "1", "on", "true" and "0", "off", "false" in any letter case, with surrounding
// blanks and tabs ignored; anything else throws "invalid boolean".
bool parseBoolean(const char* text);
