#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

// Environment variables that a test changes, put back as they were when the object goes.
class SavedEnvironment {
public:
    explicit SavedEnvironment(std::initializer_list<const char*> names);
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;
    ~SavedEnvironment();

private:
    std::map<std::string, std::optional<std::string>> saved; // unset variables as nullopt
};
