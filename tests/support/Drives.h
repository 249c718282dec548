#pragma once

#include <map>
#include <string>
#include <vector>

// What one program run printed and how it ended.
struct ProgramResult {
    int exitCode = -1; // exit status; -1 when a signal ended the program
    int signal = 0;    // the signal that ended it, 0 when it exited
    bool timedOut = false;
    std::string out; // standard output (and standard error when merged)
    std::string err; // standard error when kept apart
    bool ok() const { return exitCode == 0 && !timedOut; }
    std::string all() const { return out + err; }
};

// A program run through fork/exec with an argument vector, never a shell.
struct ProgramCall {
    std::vector<std::string> argv; // argv[0]: the program, found on PATH without a slash
    std::vector<std::string> env;  // NAME=VALUE entries set on top of this environment
    std::string cwd;               // working directory; empty keeps ours
    std::string input;             // standard input, closed after it
    bool mergeStderr = false;
    int timeoutSeconds = 120; // killed after that; ProgramResult::timedOut tells
};

ProgramResult runProgram(const ProgramCall& call);

// Runs producer | consumer with the data passing through this process; `passed`
// receives every byte the producer handed to the consumer.
ProgramResult runPipeline(const ProgramCall& producer, const ProgramCall& consumer,
                          std::string* passed = nullptr, ProgramResult* producerResult = nullptr);

// Emulated drives for tests: a directory of drives managed with the qvbsim binary.
// The control calls throw std::runtime_error with qvbsim's message when it refuses.
class Drives {
public:
    // Drives below `simDir`, the emulator taken from the build's bin directory.
    explicit Drives(std::string simDir);
    Drives(std::string simDir, std::string binDir);

    const std::string& dir() const { return simDir; }
    const std::string& binDir() const { return bin; }
    // The drive's raw device: the path of its `disc` file.
    std::string device(const std::string& name) const;
    // The link of a tool personality ("cdrecord" gives bin/cdrecord-dummy).
    std::string tool(const std::string& personality) const;
    std::string qvbsim() const;
    // What a child needs in its environment to find the drives ("QVBSIM_DIR=...").
    std::vector<std::string> environment() const;

    // kind: "--cd" (CD writer), "--dvd" (DVD writer, also writes CDs) or "--reader";
    // topSpeed: the fastest write speed it reports (CD or DVD), 0 for the kind's own.
    void addDrive(const std::string& name, const std::string& kind = "--cd", int topSpeed = 0);
    // capacity 0 keeps the default of the medium type.
    void insertBlank(const std::string& name, const std::string& type, long long capacity = 0);
    void insertImage(const std::string& name, const std::string& type, const std::string& image,
                     bool appendable = false);
    // A closed CD whose one audio track holds the raw samples of `samples`.
    void insertAudio(const std::string& name, const std::string& type, const std::string& samples);
    // Opens the tray and takes the medium out.
    void eject(const std::string& name);
    // Closes the tray.
    void close(const std::string& name);
    // A one-shot fault; count only for "not-ready" (polls), 0 for its default.
    void fault(const std::string& name, const std::string& kind, int count = 0);
    // The drive's identity and state as key=value pairs (tray, medium, status, ...).
    std::map<std::string, std::string> status(const std::string& name) const;

    ProgramResult control(const std::vector<std::string>& args) const;
    // Runs a tool personality with the drives in its environment; `extra` may give a
    // working directory, input, more environment and the stream handling.
    ProgramResult run(const std::string& personality, const std::vector<std::string>& args,
                      ProgramCall extra = ProgramCall()) const;
    // The call `run` would use, for pipelines.
    ProgramCall call(const std::string& personality, const std::vector<std::string>& args,
                     ProgramCall extra = ProgramCall()) const;

private:
    void mustControl(const std::vector<std::string>& args) const;

    std::string simDir;
    std::string bin;
};
