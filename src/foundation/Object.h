#pragma once

class String;

// Root of the value classes. Configuration items test the class of their
// values by name before a typed read.
class Object {
public:
    virtual ~Object() = default;

    // True for the object's own class name ("String", "Integer", "Boolean") and for "Object".
    virtual bool instanceOf(const char* className) const;
    // A new heap String owned by the caller.
    virtual String* toString() const = 0;
};
