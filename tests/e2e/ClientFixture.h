#pragma once

#include "support/DaemonFixture.h"
#include "support/Drives.h"
#include "support/TempDir.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// Runs the qvb client against the sandbox's daemon as a user with a home of its own,
// so that its configuration and its trust file start empty.
class ClientFixture : public DaemonFixture {
protected:
    ClientFixture() : home("qvbhome") {}

    std::string server() const { return "127.0.0.1:" + std::to_string(sandbox.port()); }
    std::string knownServers() const { return home.file(".config/qvb/known_servers"); }
    // An account in the daemon's accounts file.
    void addAccount(const std::string& user, const std::string& password);

    // qvb with the given arguments; the environment points it at the sandbox unless
    // `env` sets QVB_SERVER itself.
    std::vector<std::string> environment(const std::vector<std::string>& env) const;
    ProgramResult qvb(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, int timeoutSeconds = 120) const;

    static std::string binary();

    // qvb started in the background with its output in `outputFile`; the test signals
    // and reaps it.
    pid_t startQvb(const std::vector<std::string>& args, const std::string& outputFile,
                   const std::vector<std::string>& env = {}) const;
    // The exit status of a started qvb within the deadline; -1 when it did not end.
    static int waitQvb(pid_t pid, std::chrono::milliseconds deadline);

    // Only the CD writer, with its tray as the test leaves it (the client inserts first).
    void cdWriterOnly();

    TempDir home;
    // The sandbox's emulated drives, to insert and eject.
    Drives drives{sandbox.drives().dir()};
};

// The lines of a text, without their newlines.
std::vector<std::string> linesOf(const std::string& text);
