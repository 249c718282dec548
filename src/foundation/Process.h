#pragma once

#include "foundation/LineReader.h"
#include "foundation/String.h"

#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// One run of an external program: argument vector, pipes, line-wise output with
// a copy to a log, and one integer result. Lives on the stack of the procedure
// that runs the tool; not shared between threads.
//
// Results: 0..255 the program's exit code (128 exec failed, 129 working directory
// not usable), 256 wait failed, 257 stopped, 1000 + n killed by signal n.
class Process {
public:
    static constexpr int maxArgs = 255; // program included
    static constexpr int maxArgLength = 1024;
    static constexpr int resultExecFailed = 128;
    static constexpr int resultNoWorkDir = 129;
    static constexpr int resultWaitFailed = 256;
    static constexpr int resultStopped = 257;
    static constexpr int resultSignalBase = 1000;

    explicit Process(const char* program);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Kills (SIGKILL) and reaps a child that still runs.
    virtual ~Process();

    // printf-style; truncated to 1023 characters. Throws "Process::addArg: to many args"
    // when the vector is full.
    void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Adds the text literally; takes ownership of `s`, also when addArg throws.
    void addArgString(String* s);
    // Every blank- or tab-separated word becomes one literal argument.
    void addArgs(const char* words);
    // Before start: the child reads this descriptor; the parent closes it after the fork.
    void setStdinSource(int fd);
    // Before start: the child gets NAME=value in its environment (replacing an inherited
    // NAME). The server's own environment is never changed: other threads read it.
    void setEnvironment(const char* name, const char* value);
    // Before start: the child inherits nothing of the server's environment; it gets only
    // the entries of setEnvironment.
    void clearEnvironment() { inheritEnvironment = false; }
    // Output lines go to this file when the log level is above 9, else to the server log.
    void setOutputLog(const char* fileName);
    void logCommandLine();
    // Output lines are read in bursts gathered for up to this many milliseconds (see
    // LineReader::setGatherMillis); for tools that print progress many times a second.
    void setGatherMillis(int millis);

    void start(const char* workDir, bool separateStderr);
    // The next output line (valid until the next call) or null at the end. Subclasses call
    // this first, parse the line and return the same pointer.
    virtual const char* nextLine(int timeout);
    // Start with merged standard error, read every line, return the result.
    int execute();
    bool hasBufferedLine();
    // One read into the line buffer, for a caller that polls the line output itself:
    // false once that output has ended.
    bool fillLineBuffer();
    // Waits once; afterwards returns the stored result.
    int getResult();
    // SIGTERM to a running child, then its result.
    int terminate();
    // SIGTERM, or the cancel marker file when the child may not be signalled. Does not wait.
    void cancel();
    // The directory of the cancel marker files: "cancel" below the log directory, mode
    // 0700, of the server user alone (the set-user-id helpers trust a marker only there).
    // Children learn it as QVBcancelDir. Empty while the log has no directory.
    static std::string cancelDirectory();
    // Asked before every start with the path of the program that would run: a non-empty
    // answer is the refusal, thrown as the start's Exception with `helpPage`. Set once
    // at start-up, before other threads run programs.
    using ProgramGuard = std::string (*)(const char* path);
    static void setProgramGuard(ProgramGuard guard, const char* helpPage);

    // Raw access for callers that stream data through the child.
    int stdinWriteFd() const { return stdinPipe[1]; }
    int stdoutReadFd() const { return stdoutPipe[0]; }
    int stderrReadFd() const { return stderrPipe[0]; }
    void closeStdin();
    ssize_t readStdout(void* buffer, size_t length);
    // A reader that has gone gives -1 with EPIPE, never SIGPIPE.
    ssize_t writeStdin(const void* data, size_t length);
    // Writes the whole text unless the child stops reading first (false); its result
    // tells the rest.
    bool writeAllToStdin(const std::string& text);
    // Waits until stdout is readable or stdin writable.
    int waitForIo();

    int getPid() const { return pid; }
    const char* getProgram() const { return args[0].get(); }
    int getArgCount() const { return argCount; }
    const char* getArg(int i) const { return i >= 0 && i < argCount ? args[i].get() : nullptr; }

protected:
    bool outputToServerLog() const { return outputLog == stdout; }

private:
    void addLiteral(const char* text);
    void closeOutputLog();

    int argCount = 1;
    std::unique_ptr<char[]> args[maxArgs + 1];
    pid_t pid = -1;
    int result = -1;
    int stdinPipe[2] = {-1, -1};
    int stdoutPipe[2] = {-1, -1};
    int stderrPipe[2] = {-1, -1};
    int stdinSource = -1;
    int gatherMillis = 0;
    std::unique_ptr<LineReader> lineReader;
    FILE* outputLog = nullptr;            // stdout stands for the server log
    std::vector<std::string> environment; // NAME=value entries for the child only
    bool inheritEnvironment = true;
};
