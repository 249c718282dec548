#pragma once

#include <string>

// The configuration every process test runs with: a temporary directory holding the
// configuration, the log directory (the server log is its file "log") and the place
// of the root gate program.
namespace processtest {

const std::string& dir();
std::string logDir();
std::string rootGatePath();

// Sets the log's threshold and debug categories (its directory stays logDir()).
void configureLog(int level, const char* debug = "");

// What the server log received since the object was made.
class LogCapture {
public:
    LogCapture();
    std::string text() const;

private:
    size_t offset;
};

// Writes an executable script (atomically, so that no half-written file is run).
void writeScript(const std::string& path, const std::string& text);

} // namespace processtest
