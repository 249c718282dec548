/*
 * Copies each named variable's text at construction, as a later setenv can invalidate getenv's
 * pointer, and at destruction restores it or unsets the name.
 */
#include "SavedEnvironment.h"

#include <cstdlib>

SavedEnvironment::SavedEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = getenv(name);
        saved[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
}

SavedEnvironment::~SavedEnvironment() {
    for (auto& [name, value] : saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}
