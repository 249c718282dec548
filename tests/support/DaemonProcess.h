#pragma once

#include "Sandbox.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// The real QVBserver binary started in a sandbox: `QVBserver --fg --stdout` with
// QVBserverConfig pointing at the sandbox's main file and the log captured in a file.
class DaemonProcess {
public:
    explicit DaemonProcess(const Sandbox& sandbox);
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    ~DaemonProcess();

    // Starts the daemon with the given arguments (default: --fg --stdout) and
    // waits until it accepts connections.
    void start(const std::vector<std::string>& args = {"--fg", "--stdout"},
               bool waitForPort = true);
    // SIGTERM, then the exit status (as from waitpid) within the deadline.
    int stop(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    void signal(int sig) const;
    // Waits for the process to end; true when it ended, with its raw wait status.
    bool waitForExit(int& status, std::chrono::milliseconds deadline);
    bool running();
    pid_t pid() const { return child; }

    // What the daemon wrote to standard output (the log with --stdout) and standard error.
    std::string output() const;
    // Waits until `text` appears in the given file (default: the captured output).
    bool waitForText(const std::string& text,
                     std::chrono::milliseconds deadline = std::chrono::seconds(15),
                     const std::string& file = "") const;
    std::string pidFile() const { return sandbox.path("QVBserver.pid"); }
    std::string outputFile() const { return sandbox.path("daemon.out"); }

    static std::string binary();

private:
    // Collects the child's status once it has ended; true when it has.
    bool reap(bool wait);

    const Sandbox& sandbox;
    pid_t child = -1;
    int exitStatus = -1;
};

// Runs a program to its end with the given environment additions; returns the
// exit status and fills `out` with standard output and standard error.
int runProgram(const std::vector<std::string>& argv, std::string& out,
               const std::vector<std::string>& environment = {});

// Like runProgram, with standard output and standard error going to a file, for
// programs that leave children behind which keep their output open.
int runProgramToFile(const std::vector<std::string>& argv, const std::string& outputFile,
                     const std::vector<std::string>& environment = {});

// Polls `condition` until it holds or the deadline passes.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return condition();
}
