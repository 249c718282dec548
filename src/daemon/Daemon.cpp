#include "daemon/Daemon.h"

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "daemon/AccountTool.h"
#include "daemon/QVBserver.h"
#include "daemon/ServiceAnnouncer.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "foundation/StringBuffer.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "protocol/ServerInit.h"
#include "web/Status.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void usage(const char* argv0) {
    printf("%s%s %s\n", "QVBserver", " Pro", QVB_VERSION);
    printf("Usage: %s [options]\n", argv0);
    printf("\t--config=FILE\tthe configuration file to use\n");
    printf("\t--fg\t\tdo not go to the background\n");
    printf("\t--stdout\twrite the log to stdout\n");
    printf("\n");
}

// SIGHUP (log rotation) and SIGTERM are blocked in every thread and taken here with
// sigwait, so that they are handled in ordinary thread context: a handler that
// interrupted a thread inside malloc or inside the log would dead-lock the daemon.
sigset_t signalThreadSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    return set;
}

class SignalThread : public Thread {
public:
    void run() override {
        sigset_t set = signalThreadSet();
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) != 0)
                continue;
            if (signal == SIGHUP) {
                theLog.log(1, "sigHupHandler: reopening the log file");
                theLog.reopen();
            } else if (signal == SIGTERM) {
                theLog.log(1, "sigTermHandler: preparing for termination");
                exit(0);
            }
        }
    }
};

void blockSignalThreadSignals() {
    sigset_t set = signalThreadSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Runs on whichever thread wrote into the broken pipe, possibly inside malloc: only
// the async-signal-safe line of the log.
void sigPipeHandler(int) {
    theLog.writeFromSignalHandler("sigPipeHandler: broken pipe", 5);
}

// A crash: one fixed line written with write(2) alone, then the signal again with its
// default action, so that the process ends with the signal's own status (a supervisor
// restarts only a failed service).
void endWithSignal(int signal, const char* line) {
    theLog.writeFromSignalHandler(line);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // Delivered when the handler returns, the signal being blocked while it runs.
    raise(signal);
}

void sigAbrtHandler(int) {
    endWithSignal(SIGABRT, "sigAbrtHandler: preparing for termination");
}
void sigBusHandler(int) {
    endWithSignal(SIGBUS, "sigBusHandler: preparing for termination");
}
void sigSegvHandler(int) {
    endWithSignal(SIGSEGV, "sigSegvHandler: preparing for termination");
}

// BSD semantics: the handler stays installed and interrupted system calls restart.
void install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

std::string logFile(const char* name) {
    return joinPath(theConfig.getActiveValue("logDir").cString(), name);
}

void writePidFile() {
    const char* path = getenv("pidFile");
    if (path == nullptr)
        path = "/var/run/QVBserver.pid";
    FILE* f = fopen(path, "w");
    if (f == nullptr)
        return;
    fprintf(f, "%d\n", static_cast<int>(getpid()));
    fclose(f);
}

// Every step is checked: a daemon that meant to give up root must not go on as root.
// Returns the text of the first step that failed, empty on success.
std::string dropPrivileges() {
    gid_t gid = static_cast<gid_t>(theConfig.gid);
    uid_t uid = static_cast<uid_t>(theConfig.uid);
    auto failed = [](const char* step, long id) {
        return std::string("QVBserver: ") + step + "(" + std::to_string(id) +
               ") failed: " + strerror(errno) + ", not started";
    };
    // Root's supplementary groups must not survive the switch to the server user.
    if (geteuid() == 0 && setgroups(1, &gid) != 0)
        return failed("setgroups", static_cast<long>(gid));
    if (setgid(gid) != 0)
        return failed("setgid", static_cast<long>(gid));
    if (setuid(uid) != 0)
        return failed("setuid", static_cast<long>(uid));
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0 || ruid != uid ||
        euid != uid || suid != uid || rgid != gid || egid != gid || sgid != gid)
        return "QVBserver: user " + std::to_string(uid) + " and group " + std::to_string(gid) +
               " not taken on fully, not started";
    // A server user other than root can never become root again.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))
        return "QVBserver: root could be regained after the switch to user " + std::to_string(uid) +
               ", not started";
    return "";
}

void logBanner() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    theLog.log(
        1,
        emptyString.append("*** QVBserver Pro ")->append(QVB_VERSION)->append(", ")->append(stamp));
    theLog.log(1, emptyString.append("uid = ")
                      ->append(static_cast<int>(getuid()))
                      ->append(", euid = ")
                      ->append(static_cast<int>(geteuid()))
                      ->append(", gid = ")
                      ->append(static_cast<int>(getgid()))
                      ->append(", egid = ")
                      ->append(static_cast<int>(getegid())));
}

// Answers connections beyond the pool of undecided ones with "503" and closes them
// after a short drain, on a thread of its own: the accept loop never waits for such a
// peer, and a browser sees an answer rather than a reset.
class Refuser : public Thread {
public:
    // Takes the descriptor; false when it had to be closed at once.
    static bool refuse(int fd) {
        static Refuser* refuser = [] {
            auto* r = new Refuser();
            if (r->start() != 0) {
                delete r;
                return static_cast<Refuser*>(nullptr);
            }
            return r;
        }();
        std::string answer = QVBserver::busyAnswer();
        (void)Socket::sendBytes(fd, answer.data(), answer.size(), true);
        shutdown(fd, SHUT_WR);
        if (refuser == nullptr)
            return closeNow(fd);
        std::lock_guard<std::mutex> guard(refuser->lock);
        if (refuser->incoming.size() >= maxHeld)
            return closeNow(fd);
        refuser->incoming.push_back(fd);
        return true;
    }

    void run() override {
        struct Held {
            int fd;
            std::chrono::steady_clock::time_point end;
        };
        std::vector<Held> held;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                auto end =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(drainMillis);
                for (int fd : incoming)
                    held.push_back({fd, end});
                incoming.clear();
            }
            std::vector<struct pollfd> polled;
            for (const Held& h : held)
                polled.push_back({h.fd, POLLIN, 0});
            poll(polled.data(), polled.size(), 50);
            auto now = std::chrono::steady_clock::now();
            std::vector<Held> kept;
            for (size_t i = 0; i < held.size(); i++) {
                bool done = now >= held[i].end;
                if (!done && (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    char discard[4096];
                    ssize_t n = recv(held[i].fd, discard, sizeof discard, MSG_DONTWAIT);
                    done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
                }
                if (done)
                    close(held[i].fd);
                else
                    kept.push_back(held[i]);
            }
            held.swap(kept);
        }
    }

private:
    static bool closeNow(int fd) {
        close(fd);
        return false;
    }
    static constexpr size_t maxHeld = 4096;
    static constexpr int drainMillis = 1000;
    // Guards `incoming`; taken by the accept loop and by this thread, no other lock held.
    std::mutex lock;
    std::vector<int> incoming;
};

[[noreturn]] void acceptLoop(ServerSocket& listener) {
    for (long long counter = 1;; counter++) {
        theLog.log(5, "waiting for request...");
        Socket* socket = listener.accept();
        theLog.log(4, emptyString.append("Connection ")->append(counter)->append(" accepted"));
        // Connections still deciding between browser and client hold a thread each
        // without counting against maxOpenConnections; their number is bounded too.
        if (QVBserver::undecidedConnections() >= QVBserver::poolLimit()) {
            theLog.log(1, "QVBserver: too many connections are not yet sessions, answered 503");
            int fd = socket->releaseFd();
            delete socket;
            Refuser::refuse(fd);
            continue;
        }
        auto* connection = new QVBserver(socket);
        if (connection->start() != 0) {
            // The thread could not be started: the connection is closed again.
            theLog.log(1, "QVBserver: cannot start a connection thread");
            connection->closeAtOnce();
            delete connection;
        }
    }
}

int runDaemon(int argc, char** argv) {
    String configPath("");
    bool foreground = false;
    bool toStdout = false;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--config=", 9) == 0) {
            configPath.assign(argv[i] + 9);
        } else if (strcmp(argv[i], "--fg") == 0) {
            foreground = true;
        } else if (strcmp(argv[i], "--stdout") == 0) {
            toStdout = true;
        } else {
            usage(argv[0]);
            return 0;
        }
    }

    // Before any thread or child exists, so that every thread inherits the mask.
    blockSignalThreadSignals();
    Config::load(configPath.cString());
    setDiagnosticLog(&theLog);

    if (!foreground) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "QVBserver: fork failed: %s\n", strerror(errno));
            return 1;
        }
        if (pid > 0)
            _exit(0);
        Thread::afterFork(static_cast<int>(getpid()));
    }
    writePidFile();
    (void)chown(logFile("connects").c_str(), static_cast<uid_t>(theConfig.uid),
                static_cast<gid_t>(theConfig.gid));
    (void)chown(logFile("log").c_str(), static_cast<uid_t>(theConfig.uid),
                static_cast<gid_t>(theConfig.gid));

    int port = theConfig.getActiveInt("portNo");
    ServerSocket listener(port);

    std::string dropFailure = dropPrivileges();
    if (!dropFailure.empty()) {
        fprintf(stderr, "%s\n", dropFailure.c_str());
        theLog.open(toStdout);
        theLog.log(1, dropFailure.c_str());
        return 1;
    }
    umask(077);
    unsetenv("HOME");
    theLog.open(toStdout);
    logBanner();

    // No program is started that a client or another local user could have put in place.
    Process::setProgramGuard([](const char* path) { return theConfig.programRefusal(path); },
                             Config::programHelpPage);
    // The checks of the reload run as the server user, with the rights it will have.
    theConfig.reload();
    initialiseServer();
    theStatus.startStatus();
    // Editor posts reload the way the end of the last session does.
    ConfigEditor::setReloadRequester(&Server::requestReload);
    if (theConfig.getActiveBoolean("announceService"))
        ServiceAnnouncer::start(port, theConfig.getActiveBoolean("SSL"));

    install(SIGABRT, sigAbrtHandler);
    install(SIGBUS, sigBusHandler);
    install(SIGPIPE, sigPipeHandler);
    install(SIGSEGV, sigSegvHandler);
    // SIGHUP and SIGTERM, blocked since the start, are taken from here on.
    (new SignalThread())->start();

    acceptLoop(listener);
}
} // namespace

int daemonMain(int argc, char** argv) {
    if (argc > 0 && AccountTool::isAccountTool(argv[0]))
        return AccountTool::run(argc, argv);
    try {
        return runDaemon(argc, argv);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // Start-up failures end the process with a failure status, reported on both channels.
        fprintf(stderr, "QVBserver: %s\n", e->getMessage().cString());
        theLog.log(1, emptyString.append("Exception: ")->append(e->getMessage()));
        return 1;
    }
}
