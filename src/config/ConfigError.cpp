// The record of the most severe configuration error.
#include "config/Config.h"

// Text, help and level change under one lock, so getError() never pairs one error's text with
// another's help.
void Config::setError(int level, const String& text, const char* help) {
    std::lock_guard<std::mutex> guard(lock);
    // Strictly lower only: of several errors at one level the first stays, and a milder one never
    // replaces it.
    if (errorLevel < level) {
        errorText = text;
        errorHelp.assign(help != nullptr ? help : "");
        errorLevel = level;
    }
}

void Config::getError(String& text, String& help, int& level) const {
    std::lock_guard<std::mutex> guard(lock);
    text = errorText;
    help = errorHelp;
    level = errorLevel;
}

int Config::getErrorLevel() const {
    std::lock_guard<std::mutex> guard(lock);
    return errorLevel;
}

void Config::clearError() {
    std::lock_guard<std::mutex> guard(lock);
    errorText.assign("");
    errorHelp.assign("");
    errorLevel = 0;
}
