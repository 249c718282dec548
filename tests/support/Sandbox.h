#pragma once

#include "TempDir.h"

#include <map>
#include <string>

// A temporary installation of the server: configuration directory with main
// and root file, spool, log, projects, export and web directories, and a free
// port. Settings are written into the main file by `writeConfig`.
class Sandbox {
public:
    Sandbox();

    const std::string& root() const { return dir.path(); }
    std::string path(const std::string& relative) const { return dir.file(relative); }
    std::string configDir() const { return path("etc"); }
    std::string configFile() const { return path("etc/config"); }
    std::string logDir() const { return path("log"); }
    std::string logFile() const { return path("log/log"); }
    int port() const { return portNo; }

    // Sets (or, with an empty value, removes) a line of the main file; written by writeConfig.
    void set(const std::string& key, const std::string& value);
    // The value written for `key`, or "" when none.
    std::string get(const std::string& key) const;
    // Lines appended verbatim after the settings (for malformed-line tests).
    void addRawLine(const std::string& line) { rawLines += line + "\n"; }
    void writeConfig() const;
    // The root file names the user and group that run the tests.
    void writeRootConfig() const;

    // A port nobody listens on right now.
    static int freePort();

private:
    TempDir dir;
    int portNo;
    std::map<std::string, std::string> settings;
    std::string rawLines;
};
