/*
 * Runs the daemon under test as a child process and offers helpers that run other programs to
 * their end. `start` forks and executes the binary with its output in a file, then polls until the
 * daemon is ready. All waiting for the child goes through `reap`, which stores the exit status and
 * sets `child` to -1; the other methods rely on that to know whether a process is left.
 */
#include "DaemonProcess.h"

#include "LineClient.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The result points into the given strings and ends with the null pointer `execv` needs. It is
// valid as long as the strings live unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}
} // namespace

std::string DaemonProcess::binary() {
    return std::string(QVB_BIN_DIR) + "/QVBserver";
}

DaemonProcess::DaemonProcess(const Sandbox& s) : sandbox(s) {}

// A daemon still running is killed and waited for, so that none outlives its object.
DaemonProcess::~DaemonProcess() {
    if (child > 0) {
        kill(child, SIGKILL);
        reap(true);
    }
}

void DaemonProcess::start(const std::vector<std::string>& args, bool waitForPort) {
    std::vector<std::string> argv = {binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string config = "QVBserverConfig=" + sandbox.configFile();
    std::string pid = "pidFile=" + pidFile();
    std::string out = outputFile();
    // A copy that lives until `execv`: `putenv` keeps the pointer it is given and does not copy
    // the text.
    std::vector<std::string> environment = sandbox.environment();
    child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        putenv(config.data());
        putenv(pid.data());
        for (std::string& variable : environment)
            putenv(variable.data());
        std::vector<char*> p = pointers(argv);
        execv(p[0], p.data());
        // Reached when `execv` fails. `_exit` ends the child without running the exit handlers it
        // inherited from the test program.
        _exit(127);
    }
    if (waitForPort) {
        // An ended child also stops the polling, so a daemon that fails at once is reported
        // without waiting 30 seconds.
        bool up = waitFor([&] { return LineClient::canConnect(sandbox.port()) || !running(); },
                          std::chrono::seconds(30));
        if (!up || !running())
            throw std::runtime_error("daemon did not start: " + output());
        // The accept loop runs once the signal handlers are installed; it logs this
        // line (at level 5) before each accept, on the terminal or in the log file.
        std::string logFile = sandbox.logFile();
        std::string level = sandbox.get("logLevel");
        bool ready = !level.empty() && std::stoi(level) < 5; // the line is not logged then
        ready =
            ready || waitFor([&] {
                return readFile(outputFile()).find("waiting for request...") != std::string::npos ||
                       readFile(logFile).find("waiting for request...") != std::string::npos ||
                       !running();
            });
        if (!ready || !running())
            throw std::runtime_error("daemon did not reach its accept loop: " + output());
    }
}

void DaemonProcess::signal(int sig) const {
    if (child > 0)
        kill(child, sig);
}

bool DaemonProcess::reap(bool wait) {
    if (child <= 0)
        return true;
    int status = 0;
    pid_t r = waitpid(child, &status, wait ? 0 : WNOHANG);
    // Clearing `child` matters because the system may reuse the number once the process is
    // collected; a later signal could hit a stranger.
    if (r == child) {
        exitStatus = status;
        child = -1;
        return true;
    }
    return false;
}

bool DaemonProcess::running() {
    return !reap(false);
}

bool DaemonProcess::waitForExit(int& status, std::chrono::milliseconds deadline) {
    bool ended = waitFor([&] { return reap(false); }, deadline);
    if (ended)
        status = exitStatus;
    return ended;
}

int DaemonProcess::stop(std::chrono::milliseconds deadline) {
    signal(SIGTERM);
    int status = -1;
    // The exit status is in wait form. A daemon that ignores SIGTERM until the deadline is killed,
    // and -1 tells the caller so.
    if (!waitForExit(status, deadline)) {
        kill(child, SIGKILL);
        reap(true);
        return -1;
    }
    return status;
}

std::string DaemonProcess::output() const {
    return readFile(outputFile());
}

bool DaemonProcess::waitForText(const std::string& text, std::chrono::milliseconds deadline,
                                const std::string& file) const {
    std::string path = file.empty() ? outputFile() : file;
    return waitFor([&] { return readFile(path).find(text) != std::string::npos; }, deadline);
}

int runProgram(const std::vector<std::string>& args, std::string& out,
               const std::vector<std::string>& environment) {
    std::vector<std::string> argv = args;
    std::vector<std::string> env = environment;
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        for (std::string& e : env)
            putenv(e.data());
        std::vector<char*> p = pointers(argv);
        execv(p[0], p.data());
        _exit(127);
    }
    // The parent must close its copy of the write end, or `read` would wait forever instead of
    // reporting the end of the output.
    close(pipeFds[1]);
    out.clear();
    char buffer[4096];
    ssize_t n;
    // An interrupted read is repeated and adds nothing.
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Waits for the program itself and not for the end of its output. A background process that keeps
// the output open would hold up `runProgram`, but not this function.
int runProgramToFile(const std::vector<std::string>& args, const std::string& outputFile,
                     const std::vector<std::string>& environment) {
    std::vector<std::string> argv = args;
    std::vector<std::string> env = environment;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        for (std::string& e : env)
            putenv(e.data());
        std::vector<char*> p = pointers(argv);
        execv(p[0], p.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}
