#pragma once

#include "Drives.h"
#include "TempDir.h"

#include <map>
#include <string>
#include <vector>

// A temporary installation of the server: configuration directory with main
// and root file, spool, log, projects, export and web directories, and a free
// port. Settings are written into the main file by `writeConfig`. It runs in
// simulation mode with two emulated drives ("cd", a CD writer, and "dvd", a DVD
// writer) that automatic discovery finds, the emulator's tools and the Debian ones.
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
    // The emulated drives below "sim".
    const Drives& drives() const { return simDrives; }
    // A third drive, "reader", that reads every medium and writes none (for copies of a
    // master); discovery puts it first. Call before the daemon starts.
    void addReader();
    // A further drive, "bd", that writes BDs, double-layer DVDs and DVD-RAM besides CDs
    // and DVDs. Call before the daemon starts (and before useHardwareEmulation).
    void addBdWriter();
    // Hardware emulation: simulation off, every drive tool is the emulator and the
    // drives are listed by their disc files, so the server runs the code paths of real
    // drives (raw devices, readcd, the media information). Needs root, as the server
    // then checks that its tools may run as root. Call after addReader.
    void useHardwareEmulation();
    // What the daemon needs in its environment ("QVBSIM_DIR=..." for the bus scan).
    std::vector<std::string> environment() const;
    // A further "NAME=value" for the daemon's environment.
    void addEnvironment(const std::string& variable) { extraEnvironment.push_back(variable); }
    // Copies the product's web directory (www/) into the installation's.
    void installWebDirectory() const;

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
    Drives simDrives;
    int portNo;
    std::vector<std::string> driveNames;
    std::map<std::string, std::string> settings;
    std::string rawLines;
    std::vector<std::string> extraEnvironment;
};
