/*
 * Runs an external tool as a child process and hands back its output and exit result. A caller
 * collects arguments, environment and input source, then calls start, which prepares every string
 * and pointer the child needs, forks, and lets runChild wire up descriptors and exec. After that
 * the caller reads lines through nextLine or streams raw bytes with readStdout and writeStdin, and
 * getResult finally reaps the child. The pid and result fields steer the later calls: a positive
 * pid with result -1 means a child not yet waited for, and once a result is stored no more signals
 * are sent.
 */
#include "foundation/Process.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Words.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Null means that start asks nobody.
std::atomic<Process::ProgramGuard> programGuard{nullptr};
std::atomic<const char*> programGuardHelp{""};

// Resetting the variable to -1 makes a second call harmless; otherwise it could close an unrelated
// descriptor that has since been given the same number.
void closeFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Every proper prefix of `path` that ends before a "/", i.e. its parent directories.
std::vector<std::string> parentDirectories(const std::string& path) {
    std::vector<std::string> dirs;
    // Starting at 1 skips the leading "/", so "/var/log/x" gives "/var" and then "/var/log". Outer
    // directories come first, which lets one mkdir per entry build the whole chain.
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] == '/')
            dirs.push_back(path.substr(0, i));
    }
    return dirs;
}

void makeParentDirectories(const std::string& path) {
    // The results are ignored because a directory that already exists also makes mkdir fail.
    for (const std::string& dir : parentDirectories(path))
        mkdir(dir.c_str(), 0700);
}

// Candidate program files in PATH order, as execvp would try them. Resolved in the
// parent because the search allocates, which the child of a threaded server may not.
std::vector<std::string> programCandidates(const char* program) {
    std::vector<std::string> candidates;
    // A name with a slash is used as it stands, without a search.
    if (strchr(program, '/') != nullptr || *program == 0) {
        candidates.emplace_back(program);
        return candidates;
    }
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    size_t from = 0;
    // An empty PATH element stands for the current directory: with "/bin::/opt" the program "x"
    // gives "/bin/x", "x" and "/opt/x".
    for (;;) {
        size_t colon = dirs.find(':', from);
        std::string dir =
            dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
        candidates.push_back(dir.empty() ? std::string(program) : dir + "/" + program);
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    return candidates;
}

// Everything the child needs, prepared before fork: between fork and exec only
// async-signal-safe calls are allowed (other threads may hold the allocator's locks).
struct ChildPlan {
    // The pointers are borrowed from the Process and from locals of start, which stay alive across
    // the fork; the child then works on its own copy of that memory.
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::vector<const char*> programs;
    const char* workDir = nullptr;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1; // the stdout write end when standard error is merged
    int closeList[7] = {-1, -1, -1, -1, -1, -1, -1};
    bool markers = false;
    std::vector<const char*> markerDirs;
    char* markerPath = nullptr; // directory prefix followed by room for the pid
    size_t markerPrefixLength = 0;
    pid_t parent = 0; // the server, to tell whether it died before the child could watch it
};

void writeMarker(int fd, char digit) {
    if (fd < 0)
        return;
    char text[2] = {digit, '\n'};
    ssize_t ignored = write(fd, text, sizeof text);
    (void)ignored;
}

// A descriptor below 3 would be overwritten by the dup2 calls that set up 0, 1 and 2.
int aboveStdio(int fd) {
    // The copy is close-on-exec like the pipe ends, so it does not reach the executed program.
    if (fd < 0 || fd > 2)
        return fd;
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Turns the forked child into the tool and never returns. It leaves through _exit rather than
// exit, so that the server's exit handlers do not run and its buffered output is not written a
// second time.
[[noreturn]] void runChild(const ChildPlan& plan) {
    // Handlers of the server are meaningless in the tool, and an ignored SIGPIPE or a
    // blocked signal would survive exec.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    }
    // Signals are unblocked only now: start blocked them before the fork, and one delivered
    // earlier would have run a server handler in the child.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // A tool must not outlive a server that was killed: it would go on holding the
    // drive, the image file or the session's files for nobody. The signal comes when
    // the starting thread ends, which is no sooner than the Process on its stack
    // (whose destructor kills the child anyway).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call. If it died before, the
    // child already has another parent and must end by itself.
    if (getppid() != plan.parent)
        _exit(Process::resultExecFailed);

    int marker = -1;
    if (plan.markers) {
        for (const char* dir : plan.markerDirs)
            mkdir(dir, 0700);
        // The pid in decimal after the prefix, without the allocating printf family.
        char digits[24];
        int n = 0;
        long value = static_cast<long>(getpid());
        // Digits come out lowest first and are copied back in reverse: 4711 is collected as "1174"
        // and written as "4711". The do loop yields at least one digit.
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        char* p = plan.markerPath + plan.markerPrefixLength;
        while (n > 0)
            *p++ = digits[--n];
        *p = 0;
        // The file receives one digit per stage reached. Because it is close-on-exec, a last digit
        // of 4 after the child has moved on means that exec took place, 5 that every candidate
        // failed, and 3 that the working directory was not usable.
        marker = open(plan.markerPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        marker = aboveStdio(marker);
        writeMarker(marker, '1');
    }

    // All copies are made before the first dup2. If the server runs with descriptor 0 closed, a
    // pipe end may itself be number 0, and dup2(in, 0) would overwrite it while it is still
    // needed.
    int in = aboveStdio(plan.stdinFd);
    int out = aboveStdio(plan.stdoutFd);
    int err = plan.stderrFd == plan.stdoutFd ? out : aboveStdio(plan.stderrFd);
    if (in >= 0)
        dup2(in, 0);
    // Since the sources lie above 2, dup2 makes real duplicates, and these lose the close-on-exec
    // flag and so survive exec.
    dup2(out, 1);
    dup2(err, 2);
    writeMarker(marker, '2');

    // Numbers 0 to 2 are now the tool's own standard streams and must stay open. A descriptor that
    // appears both here and in the next loop just fails to close the second time.
    for (int fd : plan.closeList) {
        if (fd > 2)
            close(fd);
    }
    for (int fd : {in, out, err}) {
        if (fd > 2)
            close(fd);
    }
    writeMarker(marker, '3');

    if (plan.workDir != nullptr && chdir(plan.workDir) != 0)
        _exit(Process::resultNoWorkDir);
    writeMarker(marker, '4');

    // A successful execve does not return, so reaching the next round means this candidate could
    // not be run.
    for (const char* program : plan.programs)
        execve(program, plan.argv, plan.envp);

    writeMarker(marker, '5');
    if (marker >= 0)
        close(marker);
    _exit(Process::resultExecFailed);
}

} // namespace

// The program is argument 0, which is why argCount starts at 1. Null becomes an empty name, which
// no exec can find, so the run ends with result 128.
Process::Process(const char* program) {
    const char* text = program != nullptr ? program : "";
    size_t n = strlen(text);
    args[0] = std::make_unique<char[]>(n + 1);
    memcpy(args[0].get(), text, n + 1);
}

Process::~Process() {
    // Reaping here keeps an abandoned run from leaving a zombie process. After getResult the pid
    // may belong to another process, so a stored result rules out the kill.
    if (pid > 0 && result == -1) {
        kill(pid, SIGKILL);
        getResult();
    }
    theLog.logCategory("Process", "~Process() %s %d result = %d", getProgram(),
                       static_cast<int>(pid), result);
    closeOutputLog();
    lineReader.reset();
    for (int* fd : {&stdinPipe[0], &stdinPipe[1], &stdoutPipe[0], &stdoutPipe[1], &stderrPipe[0],
                    &stderrPipe[1], &stdinSource})
        closeFd(*fd);
}

void Process::addLiteral(const char* text) {
    if (argCount >= maxArgs)
        throw new Exception("Process::addArg: to many args");
    // Longer text is cut to 1023 characters, leaving room for the terminating zero within
    // maxArgLength.
    size_t n = strnlen(text, maxArgLength - 1);
    auto copy = std::make_unique<char[]>(n + 1);
    memcpy(copy.get(), text, n);
    copy[n] = 0;
    args[argCount++] = std::move(copy);
}

void Process::addArg(const char* format, ...) {
    if (argCount >= maxArgs)
        throw new Exception("Process::addArg: to many args");
    char text[maxArgLength];
    va_list list;
    va_start(list, format);
    vsnprintf(text, sizeof text, format, list);
    va_end(list);
    addLiteral(text);
}

void Process::addArgString(String* s) {
    // Ownership is taken before addLiteral can throw, so the string is freed on that path too.
    // Null is passed on as the text "<null>".
    std::unique_ptr<String> owned(s);
    addLiteral(owned != nullptr ? owned->cString() : "<null>");
}

void Process::addArgs(const char* words) {
    for (const std::string& word : splitWords(words))
        addLiteral(word.c_str());
}

void Process::setEnvironment(const char* name, const char* value) {
    // The "=" belongs to the compared prefix, so setting "PATH" does not replace an entry such as
    // "PATHS=x".
    std::string prefix = std::string(name) + "=";
    for (std::string& entry : environment)
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            entry = prefix + value;
            return;
        }
    environment.push_back(prefix + value);
}

void Process::setStdinSource(int fd) {
    // The Process owns the descriptor from here on: start closes it after the fork, or the
    // destructor does if the run never starts.
    closeFd(stdinSource);
    stdinSource = fd;
}

void Process::closeOutputLog() {
    // The value stdout only marks output for the server log and must not be closed.
    if (outputLog != nullptr && outputLog != stdout)
        fclose(outputLog);
    outputLog = nullptr;
}

void Process::setOutputLog(const char* fileName) {
    closeOutputLog();
    if (fileName != nullptr && theLog.getLevel() > 9) {
        makeParentDirectories(fileName);
        outputLog = fopen(fileName, "w");
    }
    // This also catches a file that could not be opened, so the lines still reach the server log.
    if (outputLog == nullptr)
        outputLog = stdout;
}

void Process::logCommandLine() {
    std::string head = std::string("Process: \"") + getProgram() + "\"";
    theLog.log(4, head.c_str());
    for (int i = 1; i < argCount; i++) {
        char index[32];
        snprintf(index, sizeof index, "      %2d: \"", i);
        std::string line = std::string(index) + args[i].get() + "\"";
        theLog.log(4, line.c_str());
    }
}

void Process::setProgramGuard(ProgramGuard guard, const char* helpPage) {
    // The help page is stored first, so a thread that sees the guard also sees its page. Only the
    // pointer is kept; the text must stay valid as long as programs are started.
    programGuardHelp.store(helpPage);
    programGuard.store(guard);
}

void Process::start(const char* workDir, bool separateStderr) {
    // The guard runs before any pipe exists or child is forked, so a refusal leaves nothing to
    // undo. If no candidate is executable the guard is not asked.
    if (ProgramGuard guard = programGuard.load()) {
        // The program the child would run: the first candidate that may be executed.
        for (const std::string& candidate : programCandidates(getProgram())) {
            if (access(candidate.c_str(), X_OK) != 0)
                continue;
            std::string refusal = guard(candidate.c_str());
            if (!refusal.empty()) {
                theLog.log(1, refusal.c_str());
                throw new Exception(emptyString.append(refusal.c_str()),
                                    emptyString.append(programGuardHelp.load()));
            }
            break;
        }
    }
    // Close-on-exec matters because other threads may start programs at the same moment. A pipe
    // end inherited by such a program would hold back the end of input or output here. If a later
    // pipe fails, the destructor closes the earlier ones.
    if (stdinSource < 0 && pipe2(stdinPipe, O_CLOEXEC) != 0)
        throw new Exception("outPipe failed");
    if (pipe2(stdoutPipe, O_CLOEXEC) != 0)
        throw new Exception("inPipe failed");
    if (separateStderr && pipe2(stderrPipe, O_CLOEXEC) != 0)
        throw new Exception("errPipe failed");

    // Child programs share the log's settings: its level, categories and directory.
    bool markers = theLog.debugs("Process::start");
    std::string logDir = theLog.directory().cString();
    if (logDir.size() > 1023)
        logDir.resize(1023);

    // Built completely here; the child only reads it.
    std::vector<char*> argv(static_cast<size_t>(argCount) + 1, nullptr);
    for (int i = 0; i < argCount; i++)
        argv[static_cast<size_t>(i)] = args[i].get();
    std::vector<std::string> programs = programCandidates(getProgram());
    // The inherited environment with the entries of setEnvironment in place of their names.
    std::vector<char*> envp;
    // The compared length includes the "=": for the entry "TMPDIR=/x" it is 7, so only an
    // inherited "TMPDIR=" is left out.
    for (char** e = environ; inheritEnvironment && *e != nullptr; e++) {
        bool replaced = false;
        for (const std::string& entry : environment) {
            size_t nameLength = entry.find('=') + 1;
            if (strncmp(*e, entry.c_str(), nameLength) == 0)
                replaced = true;
        }
        if (!replaced)
            envp.push_back(*e);
    }
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    std::string cancelEntry;
    // A child started with a cleared environment gets no cancel directory, and an entry made
    // through setEnvironment takes precedence over this one.
    if (std::string cancelDir = inheritEnvironment ? cancelDirectory() : std::string();
        !cancelDir.empty()) {
        // Made before the child starts: a helper checks it when it looks for its marker.
        mkdir(cancelDir.c_str(), 0700);
        cancelEntry = "QVBcancelDir=" + cancelDir;
        bool replaced = false;
        for (const std::string& entry : environment)
            replaced = replaced || entry.rfind("QVBcancelDir=", 0) == 0;
        if (!replaced)
            envp.push_back(cancelEntry.data());
    }
    envp.push_back(nullptr);
    std::string markerName = logDir + "/childs/";
    std::vector<std::string> markerDirs = parentDirectories(markerName + "0");
    // The 24 spare bytes hold the decimal pid and its terminating zero, which the child fills in.
    std::vector<char> markerPath(markerName.size() + 24, 0);
    memcpy(markerPath.data(), markerName.data(), markerName.size());

    ChildPlan plan;
    plan.argv = argv.data();
    plan.envp = envp.data();
    for (const std::string& p : programs)
        plan.programs.push_back(p.c_str());
    plan.workDir = workDir;
    plan.stdinFd = stdinSource >= 0 ? stdinSource : stdinPipe[0];
    plan.stdoutFd = stdoutPipe[1];
    plan.stderrFd = separateStderr ? stderrPipe[1] : stdoutPipe[1];
    // The array must keep the size of closeList. Pipes that were not created stand as -1 and are
    // skipped by the child.
    int fds[] = {stdinPipe[0],  stdinPipe[1],  stdoutPipe[0], stdoutPipe[1],
                 stderrPipe[0], stderrPipe[1], stdinSource};
    memcpy(plan.closeList, fds, sizeof fds);
    plan.markers = markers;
    for (const std::string& d : markerDirs)
        plan.markerDirs.push_back(d.c_str());
    plan.markerPath = markerPath.data();
    plan.markerPrefixLength = markerName.size();
    // Taken before the fork, so that the child can compare it with getppid().
    plan.parent = getpid();

    // No signal handler of the server may run in the child before its dispositions
    // are reset.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid = fork();
    if (pid == 0)
        runChild(plan);
    // Kept so that errno still describes the fork when the exception is built, whatever the mask
    // call does to it.
    int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        pid = -1;
        errno = forkErrno;
        throw new Exception("fork failed");
    }

    theLog.logCategory("Process", "start() %s %d", getProgram(), static_cast<int>(pid));
    // The parent must drop the child's ends. With its own copy of the stdout write end open it
    // would never see the end of the output, and with the stdin read end open a write to an ended
    // child would not fail with EPIPE.
    closeFd(stdinPipe[0]);
    closeFd(stdinSource);
    closeFd(stdoutPipe[1]);
    closeFd(stderrPipe[1]);

    // With separate standard error the line reader serves that stream and leaves stdout to
    // readStdout; otherwise it reads the merged output.
    lineReader.reset(new (std::nothrow) LineReader(separateStderr ? stderrPipe[0] : stdoutPipe[0]));
    if (lineReader == nullptr)
        throw new Exception("open inStream failed");
    lineReader->setGatherMillis(gatherMillis);
}

void Process::setGatherMillis(int millis) {
    gatherMillis = millis;
    if (lineReader != nullptr)
        lineReader->setGatherMillis(millis);
}

const char* Process::nextLine(int timeout) {
    // There is no reader before start or after getResult, so both look like the end of the output.
    if (lineReader == nullptr)
        return nullptr;
    const char* line = lineReader->readLine(timeout);
    if (line == nullptr || outputLog == nullptr)
        return line;
    // Lines for the server log carry the child's pid: 4711 gives the prefix "S04711 ". A file is
    // flushed after every line so that it can be followed while the tool runs.
    if (outputLog == stdout) {
        char head[16];
        snprintf(head, sizeof head, "S%05d ", static_cast<int>(pid));
        std::string text = std::string(head) + line;
        theLog.log(5, text.c_str());
    } else {
        fprintf(outputLog, "%s\n", line);
        fflush(outputLog);
    }
    return line;
}

int Process::execute() {
    start(nullptr, false);
    // The output is read to its end before the wait, because getResult discards the line reader
    // and with it any line not yet read.
    while (nextLine(0) != nullptr) {
    }
    return getResult();
}

bool Process::hasBufferedLine() {
    return lineReader != nullptr && lineReader->hasLine();
}

bool Process::fillLineBuffer() {
    if (lineReader == nullptr)
        return false;
    return lineReader->fill() > 0;
}

int Process::getResult() {
    theLog.logCategory("Process", "getResult() %d %d", static_cast<int>(pid), result);
    // Without a child this returns -1. A second waitpid is avoided because the first one releases
    // the pid.
    if (pid <= 0 || result >= 0)
        return result;
    // No line can be read from here on. A child that reads until the end of its input needs
    // closeStdin before this call, or the wait does not end.
    lineReader.reset();
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    // An exit code of 3 gives 3, while death by SIGKILL (9) gives 1009.
    if (rc < 0)
        result = resultWaitFailed;
    else if (WIFEXITED(status))
        result = WEXITSTATUS(status);
    else if (WIFSTOPPED(status))
        result = resultStopped;
    else if (WIFSIGNALED(status))
        result = resultSignalBase + WTERMSIG(status);
    else
        result = resultWaitFailed;
    return result;
}

int Process::terminate() {
    if (pid <= 0 || result != -1)
        return result;
    kill(pid, SIGTERM);
    return getResult();
}

void Process::cancel() {
    // A reaped child's pid may already have been given to another process, so it must not be
    // signalled.
    if (pid <= 0 || result >= 0)
        return;
    char text[128];
    snprintf(text, sizeof text, "kill %d", static_cast<int>(pid));
    theLog.log(5, text);
    int rc = kill(pid, SIGTERM);
    // Saved at once, because the logging below may change errno.
    int error = errno;
    snprintf(text, sizeof text, "kill %d = %d", static_cast<int>(pid), rc);
    theLog.log(5, text);
    if (rc != 0) {
        std::string line = "kill " + std::to_string(error) + " " + strerror(error);
        theLog.log(5, line.c_str());
        // A child running as root watches for this file and stops itself.
        std::string dir = cancelDirectory();
        if (dir.empty())
            return;
        mkdir(dir.c_str(), 0700);
        std::string marker = dir + "/QVBcancel-" + std::to_string(pid);
        // The file stays empty; its name alone carries the message, for example "QVBcancel-4711".
        // O_NOFOLLOW refuses a symbolic link in its place.
        int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            close(fd);
    }
}

std::string Process::cancelDirectory() {
    std::string logDir = theLog.directory().cString();
    if (logDir.empty())
        return "";
    // A log directory of "/" gives "/cancel" rather than "//cancel".
    return (logDir == "/" ? "" : logDir) + "/cancel";
}

void Process::closeStdin() {
    // The child sees the end of its input once this end is closed. It may be called repeatedly,
    // and waitForIo then watches stdout alone.
    closeFd(stdinPipe[1]);
}

ssize_t Process::readStdout(void* buffer, size_t length) {
    int fd = stdoutPipe[0];
    // An empty pipe now gives -1 with EAGAIN, while 0 means the end of the output. The flag
    // belongs to the read end only, so the child's writes still block as usual.
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return read(fd, buffer, length);
}

bool Process::writeAllToStdin(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = writeStdin(text.data() + done, text.size() - done);
        // A write may take only part of the text, so done moves on by what was accepted. A full
        // pipe is waited for in steps of at most a second. True means that all of it is in the
        // pipe, not that the child has read it.
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p = {stdinPipe[1], POLLOUT, 0};
            poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

ssize_t Process::writeStdin(const void* data, size_t length) {
    int fd = stdinPipe[1];
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A decoder that has ended must not take the server down with SIGPIPE: the signal is
    // blocked for this thread during the write and a SIGPIPE raised by it is consumed.
    sigset_t pipeSet;
    sigset_t previous;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before the write has another cause and is left for its own
    // handling.
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = write(fd, data, length);
    int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        // The zero time-out only collects a signal that is already there and does not wait for
        // one.
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Callers such as writeAllToStdin decide by errno, which the signal calls in between may have
    // changed.
    errno = error;
    return n;
}

int Process::waitForIo() {
    // poll rather than select: the server's descriptors may lie above FD_SETSIZE.
    struct pollfd p[2];
    // Closed ends are left out of the set. At least one must still be open, since poll is given no
    // time limit.
    nfds_t n = 0;
    if (stdoutPipe[0] >= 0)
        p[n++] = {stdoutPipe[0], POLLIN, 0};
    if (stdinPipe[1] >= 0)
        p[n++] = {stdinPipe[1], POLLOUT, 0};
    return poll(p, n, -1);
}
