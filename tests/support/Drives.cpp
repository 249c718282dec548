/*
 * Runs child programs with their standard streams on pipes, and builds the emulator's command
 * lines on top of that. spawn forks the child, pump moves bytes in one poll loop until the outputs
 * end or the deadline passes, and finish closes the pipes, kills the child if asked and reaps it
 * into a ProgramResult; runProgram and runPipeline keep that order. The Drives methods turn their
 * arguments into such calls and hold only two directory names, so the state of a drive is asked
 * from qvbsim each time.
 */
#include "Drives.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// The parent's side of one started program. A descriptor of -1 is closed or was never opened, and
// finish sets pid to -1 once the child is reaped.
struct Child {
    pid_t pid = -1;
    int in = -1;  // our end of its standard input
    int out = -1; // our end of its standard output
    int err = -1; // our end of its standard error, -1 when merged
};

// Resetting to -1 makes a second call harmless; the old number could by then belong to another
// open file.
void closeFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Inherited entries give way to those of the same name in `extra`: with A=1 inherited and A=2 in
// `extra`, only A=2 remains. Simply appending would leave both, and getenv normally finds the
// first.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            if (x.substr(0, x.find('=')) == name)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// Starts the program; stdinSource >= 0 becomes its standard input (and is closed here).
Child spawn(const ProgramCall& call, int stdinSource) {
    if (call.argv.empty())
        throw std::runtime_error("runProgram: no program");
    // A test that writes to a finished child must get EPIPE, not die.
    signal(SIGPIPE, SIG_IGN);
    // The argument and environment arrays are built before the fork, leaving the child little to
    // do but exec. They hold pointers into `env` and `args`, so those vectors must not change or
    // go away before execvpe.
    std::vector<std::string> env = environmentWith(call.env);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = call.argv;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // O_CLOEXEC keeps stray pipe ends out of the started programs. In a pipeline the second child
    // would otherwise inherit our ends of the first child's pipes. The copies dup2 makes on 0, 1
    // and 2 do not carry the flag and survive the exec.
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if ((stdinSource < 0 && pipe2(inPipe, O_CLOEXEC) != 0) || pipe2(outPipe, O_CLOEXEC) != 0 ||
        (!call.mergeStderr && pipe2(errPipe, O_CLOEXEC) != 0))
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so the default has to be restored for the
        // program itself.
        signal(SIGPIPE, SIG_DFL);
        dup2(stdinSource >= 0 ? stdinSource : inPipe[0], 0);
        dup2(outPipe[1], 1);
        dup2(call.mergeStderr ? outPipe[1] : errPipe[1], 2);
        // A failed chdir shows up as exit code 126 and a failed exec as 127. _exit skips the exit
        // handlers and stdio buffers copied from the parent.
        if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0)
            _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        const char* text = "exec failed\n";
        if (write(2, text, strlen(text)) < 0) {
        }
        _exit(127);
    }
    // The parent must drop the child's ends of the pipes: while it held a writing end itself,
    // reading that output would never reach the end.
    Child c;
    c.pid = pid;
    if (stdinSource >= 0)
        ::close(stdinSource);
    else {
        ::close(inPipe[0]);
        c.in = inPipe[1];
        // Written only when poll says so; a blocking write could wait on a child that
        // waits for us to read its output.
        fcntl(c.in, F_SETFL, fcntl(c.in, F_GETFL) | O_NONBLOCK);
    }
    ::close(outPipe[1]);
    c.out = outPipe[0];
    if (!call.mergeStderr) {
        ::close(errPipe[1]);
        c.err = errPipe[0];
    }
    return c;
}

// Our pipe ends are closed before the wait, so a child still writing gets an error instead of
// blocking on a full pipe, and one still reading sees the end of its input.
void finish(Child& c, ProgramResult& r, bool kill) {
    closeFd(c.in);
    closeFd(c.out);
    closeFd(c.err);
    if (c.pid <= 0)
        return;
    // The parameter hides the function of the same name, hence the `::`. The signal goes out
    // before waitpid, which would otherwise wait for the child to end by itself.
    if (kill) {
        ::kill(c.pid, SIGKILL);
        r.timedOut = true;
    }
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Just one of the two fields is set: a child ended by SIGKILL leaves exitCode at -1 and has
    // signal 9.
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    c.pid = -1;
}

// An output of a child and where its bytes go.
struct Stream {
    // Points at the descriptor inside Child, so that when pump closes it, finish sees the -1 too.
    int* fd;
    std::string* sink;
};

// Moves data until every output is at its end: `pending` goes to `writeFd`, topped up
// from `pipeSource` (the producer of a pipeline). False when the deadline passed.
bool pump(std::vector<Stream> reads, int* writeFd, std::string& pending, size_t& written,
          int* pipeSource, std::string* passed, std::chrono::steady_clock::time_point deadline) {
    char buffer[65536];
    while (true) {
        std::vector<pollfd> fds;
        // Runs parallel to `fds`: owners[i] is the variable behind fds[i]. It tells the input, the
        // producer and the plain outputs apart, and lets the descriptor be closed in place.
        std::vector<int*> owners;
        for (const Stream& s : reads)
            if (*s.fd >= 0) {
                fds.push_back({*s.fd, POLLIN, 0});
                owners.push_back(s.fd);
            }
        // The producer is read only while less than 1 MiB (1 << 20 bytes) waits for delivery. A
        // faster producer then blocks on its own full pipe instead of filling our memory.
        // `written` never exceeds pending.size(), so the unsigned subtraction cannot wrap.
        bool wantMore =
            pipeSource != nullptr && *pipeSource >= 0 && pending.size() - written < (1 << 20);
        if (wantMore) {
            fds.push_back({*pipeSource, POLLIN, 0});
            owners.push_back(pipeSource);
        }
        // The consumer sees the end of its input only through this close, so it waits until the
        // producer has ended as well. Without a producer, empty input closes the pipe in the first
        // round.
        if (*writeFd >= 0 && written == pending.size() &&
            (pipeSource == nullptr || *pipeSource < 0))
            closeFd(*writeFd); // all input delivered
        // Asked for only when bytes are waiting; a pipe with room is always writable, and poll
        // would return at once in a busy loop.
        if (*writeFd >= 0 && written < pending.size()) {
            fds.push_back({*writeFd, POLLOUT, 0});
            owners.push_back(writeFd);
        }
        if (fds.empty())
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // One wait lasts at most a second, and the time left is worked out anew each round: with
        // 2500 ms left, poll gets 1000. The cap also keeps the value within int.
        int n =
            poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            return false;
        for (size_t i = 0; i < fds.size() && n > 0; i++) {
            // Hang-up and error flags arrive here unasked. They go on to the read or write below,
            // whose result closes the descriptor.
            if (fds[i].revents == 0)
                continue;
            int* owner = owners[i];
            if (owner == writeFd) {
                // The pipe is non-blocking and may take only part; the rest stays behind `written`
                // for the next round.
                ssize_t w = write(*writeFd, pending.data() + written, pending.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                else if (w < 0 && errno != EINTR && errno != EAGAIN) {
                    // The reader is gone: what it did not take is dropped.
                    closeFd(*writeFd);
                    written = pending.size();
                }
                continue;
            }
            ssize_t r = read(*owner, buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r <= 0) {
                closeFd(*owner);
                continue;
            }
            // Producer bytes are recorded as they are read, even when the consumer has already
            // gone.
            if (owner == pipeSource) {
                pending.append(buffer, static_cast<size_t>(r));
                if (passed != nullptr)
                    passed->append(buffer, static_cast<size_t>(r));
            } else
                for (const Stream& s : reads)
                    if (s.fd == owner)
                        s.sink->append(buffer, static_cast<size_t>(r));
        }
        // With the consumer gone, emptying the buffer keeps the producer being read, so it can run
        // to its end rather than stall on a full pipe.
        if (*writeFd < 0) {
            pending.clear();
            written = 0;
        }
        // Keep the buffer small once the consumer has taken its part.
        if (written > (1 << 20)) {
            // `written` is an offset into `pending`, so both change together: 1,500,000 bytes with
            // 1,100,000 written become 400,000 with 0.
            pending.erase(0, written);
            written = 0;
        }
    }
}

std::runtime_error failure(const std::vector<std::string>& args, const ProgramResult& r) {
    std::string text = "qvbsim";
    for (const std::string& a : args)
        text += " " + a;
    return std::runtime_error(text + " failed (" + std::to_string(r.exitCode) + "): " + r.all());
}

} // namespace

ProgramResult runProgram(const ProgramCall& call) {
    ProgramResult r;
    Child c = spawn(call, -1);
    std::string pending = call.input;
    size_t written = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(call.timeoutSeconds);
    // With merged output c.err is -1, which pump skips, and r.err stays empty.
    std::vector<Stream> reads = {{&c.out, &r.out}, {&c.err, &r.err}};
    bool done = pump(reads, &c.in, pending, written, nullptr, nullptr, deadline);
    finish(c, r, !done);
    return r;
}

// One deadline covers both programs, the longer of their two timeouts, and passing it kills both.
// The `input` of either call is not used: the producer gets an empty standard input and the
// consumer gets the producer's output.
ProgramResult runPipeline(const ProgramCall& producer, const ProgramCall& consumer,
                          std::string* passed, ProgramResult* producerResult) {
    ProgramResult p;
    ProgramResult r;
    Child first = spawn(producer, -1);
    closeFd(first.in);
    Child second = spawn(consumer, -1);
    std::string pending;
    size_t written = 0;
    int timeout = std::max(producer.timeoutSeconds, consumer.timeoutSeconds);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    // first.out is missing here because pump takes it separately as the source for second.in. If
    // the producer merges its standard error, that text goes down the pipeline too.
    std::vector<Stream> reads = {
        {&first.err, &p.err}, {&second.out, &r.out}, {&second.err, &r.err}};
    bool done = pump(reads, &second.in, pending, written, &first.out, passed, deadline);
    finish(first, p, !done);
    finish(second, r, !done);
    if (producerResult != nullptr)
        *producerResult = p;
    return r;
}

Drives::Drives(std::string dir) : Drives(std::move(dir), QVB_BIN_DIR) {}

Drives::Drives(std::string dir, std::string binDir)
    : simDir(std::move(dir)), bin(std::move(binDir)) {}

std::string Drives::device(const std::string& name) const {
    return simDir + "/" + name + "/disc";
}

std::string Drives::tool(const std::string& personality) const {
    return bin + "/" + personality + "-dummy";
}

std::string Drives::qvbsim() const {
    return bin + "/qvbsim";
}

std::vector<std::string> Drives::environment() const {
    return {"QVBSIM_DIR=" + simDir};
}

// Hands back the result even when qvbsim fails; mustControl is the variant that throws. The
// directory goes in as --dir, so this call needs no QVBSIM_DIR.
ProgramResult Drives::control(const std::vector<std::string>& args) const {
    ProgramCall s;
    s.argv = {qvbsim(), "--dir", simDir};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.timeoutSeconds = 60;
    return runProgram(s);
}

void Drives::mustControl(const std::vector<std::string>& args) const {
    ProgramResult r = control(args);
    if (!r.ok())
        throw failure(args, r);
}

void Drives::addDrive(const std::string& name, const std::string& kind, int topSpeed) {
    std::vector<std::string> args = {"add-drive", name, kind};
    if (topSpeed > 0)
        args.insert(args.end(), {"--speed", std::to_string(topSpeed)});
    mustControl(args);
}

void Drives::insertBlank(const std::string& name, const std::string& type, long long capacity) {
    std::vector<std::string> args = {"insert", name, type, "--blank"};
    if (capacity > 0) {
        args.push_back("--capacity");
        args.push_back(std::to_string(capacity));
    }
    mustControl(args);
}

void Drives::insertImage(const std::string& name, const std::string& type, const std::string& image,
                         bool appendable) {
    std::vector<std::string> args = {"insert", name, type, "--image", image};
    if (appendable)
        args.push_back("--appendable");
    mustControl(args);
}

void Drives::insertAudio(const std::string& name, const std::string& type,
                         const std::string& samples) {
    mustControl({"insert", name, type, "--image", samples, "--audio"});
}

void Drives::eject(const std::string& name) {
    mustControl({"eject", name});
}

void Drives::close(const std::string& name) {
    mustControl({"close", name});
}

void Drives::fault(const std::string& name, const std::string& kind, int count) {
    std::vector<std::string> args = {"fault", name, kind};
    if (count > 0)
        args.push_back(std::to_string(count));
    mustControl(args);
}

// Each line is split at its first '=', so "a=b=c" gives "b=c" for "a". Lines without '=' are
// skipped, a repeated key keeps its last value, and the last line needs no newline.
std::map<std::string, std::string> Drives::status(const std::string& name) const {
    std::vector<std::string> args = {"status", name};
    ProgramResult r = control(args);
    if (!r.ok())
        throw failure(args, r);
    std::map<std::string, std::string> values;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos)
            end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return values;
}

// Any argv in `extra` is replaced, while its other settings are kept and the drives' environment
// is added to its own.
ProgramCall Drives::call(const std::string& personality, const std::vector<std::string>& args,
                         ProgramCall extra) const {
    extra.argv = {tool(personality)};
    extra.argv.insert(extra.argv.end(), args.begin(), args.end());
    for (const std::string& e : environment())
        extra.env.push_back(e);
    return extra;
}

ProgramResult Drives::run(const std::string& personality, const std::vector<std::string>& args,
                          ProgramCall extra) const {
    return runProgram(call(personality, args, std::move(extra)));
}
