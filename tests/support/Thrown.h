#pragma once

#include "foundation/Exception.h"

#include <string>

// The message of a caught Exception; frees it.
std::string messageOf(Exception* e);

// Runs `action`; the message of the Exception it throws, or `none` when it throws none.
template <typename Action> std::string thrownMessage(Action action, const std::string& none = "") {
    try {
        action();
    } catch (Exception* e) {
        return messageOf(e);
    }
    return none;
}
