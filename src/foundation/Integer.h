#pragma once

#include "foundation/Object.h"

class Integer : public Object {
public:
    explicit Integer(int v = 0) : value(v) {}
    bool instanceOf(const char* className) const override;
    String* toString() const override;
    int intValue() const { return value; }
    void setValue(int v) { value = v; }

private:
    int value;
};

// Decimal integer of a configuration value: leading blanks skipped, an optional
// "-", digits; "on" and "off" give 1 and 0; any other non-digit throws
// "invalid integer <text>". An empty text gives 0. No overflow check.
int parseInteger(const char* text);

// The value of one hexadecimal digit (either letter case); -1 for any other character.
int hexDigitValue(char c);
