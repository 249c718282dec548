/*
 * Runs the command session of one client over its socket. The constructor enters the session in a
 * process-wide count, run() greets the client and then reads, splits, decodes and dispatches one
 * line at a time, and the destructor takes the session out again. A command raises openCommands
 * before its body runs and its final "OK" or "ERR" lowers it; a body reports failure by throwing,
 * which readCommand() turns into the "ERR" line. Text for the client is formatted and cut first
 * and then written under outputLock. The counters under sessionCounterMutex keep reloads and
 * sessions apart: a reload waits for the last session to end, and a new session waits for a
 * running reload.
 */
#include "protocol/Server.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "protocol/ServerInit.h"
#include "spool/Store.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {
// Guards activeCount, nextSessionNumber, reloadPending and reloadsRunning.
std::mutex sessionCounterMutex;
int activeCount = 0;
int nextSessionNumber = 1;
bool reloadPending = false; // a reload was asked for while sessions ran
int reloadsRunning = 0;     // reloads decided on with no session; new sessions wait for them

// Runs a reload that was counted in reloadsRunning, and lets waiting sessions in after it.
void runCountedReload() {
    // The count is lowered by a destructor so that it drops even when reloadServer() throws; a
    // count left above zero would keep new sessions waiting in the constructor for ever.
    struct Done {
        ~Done() {
            std::lock_guard<std::mutex> guard(sessionCounterMutex);
            reloadsRunning--;
        }
    } done;
    reloadServer();
}

constexpr int maxReplyText = 8191;

// Formats into at most 8191 characters and cuts the text before its first newline.
std::string replyText(const char* format, va_list args) {
    char text[maxReplyText + 1];
    vsnprintf(text, sizeof text, format, args);
    // A reply is one line of the protocol: text after a newline would reach the client as a
    // further line without a tag.
    char* nl = std::strchr(text, '\n');
    if (nl != nullptr)
        *nl = '\0';
    return text;
}

// The same limits as in replyText(), for text that is already formatted and so must not pass
// through a format again. A null text becomes "<null>".
std::string cutText(const char* text) {
    std::string s(text != nullptr ? text : "<null>");
    if (s.size() > maxReplyText)
        s.resize(maxReplyText);
    size_t nl = s.find('\n');
    if (nl != std::string::npos)
        s.resize(nl);
    return s;
}

} // namespace

// The thread that builds the session becomes its ownerThread; sendInfo() and sendNumbered() drop
// lines from any other thread. A null socket is allowed: there is no input then, the peer name
// stays "unknown" and writeBytes() does nothing.
Server::Server(Socket* s)
    : ownerThread(Thread::currentThread()), sessionNumber(0), startTime(time(nullptr)), socket(s),
      in(s != nullptr ? s->getInputStream() : nullptr) {
    // Entered from an HTTP request line: the request's time limit no longer applies,
    // the idle limit between commands does.
    if (in != nullptr)
        in->setDeadline(0);
    {
        std::unique_ptr<String> now(dateTimeText(startTime));
        theLog.log(2, emptyString.append("Server::Server started ")->append(now.get()));
    }
    // The reload rebuilds the store, the accounts and the settings in place: a
    // session must not start while one runs.
    for (;;) {
        {
            // The test and the count belong in one hold of the lock: requestReload() then either
            // sees this session, or has raised reloadsRunning before and is seen here.
            std::lock_guard<std::mutex> guard(sessionCounterMutex);
            if (reloadsRunning == 0) {
                activeCount++;
                activeAtArrival = activeCount;
                sessionNumber = nextSessionNumber++;
                break;
            }
        }
        // Sleeps 50 ms with the lock released, because the end of the reload needs it to lower
        // reloadsRunning.
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (socket != nullptr && socket->getFd() >= 0) {
        peerName.assign("unknown");
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // Only an IPv4 peer gets its address as name; for another address family, or when the call
        // fails, the name stays "unknown".
        if (getpeername(socket->getFd(), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            peerName.assign(text);
            theLog.log(2, emptyString.append("peerName <")
                              ->append(text)
                              ->append("> port = ")
                              ->append(static_cast<int>(ntohs(v4->sin_port))));
        }
        // With keepalive the system probes a silent connection, so that a peer that vanished
        // without closing it is noticed in the end. A failure is only logged, the session works
        // without it.
        int on = 1;
        if (setsockopt(socket->getFd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
            theLog.log(1, emptyString.append("setsockopt SO_KEEPALIVE: ")->append(strerror(errno)));
    }
}

// The order matters: the record is written while the session's data still exist, the session is
// closed before its path is removed from the store, and only then does the count drop, since a
// reload may rebuild the store from that moment on.
Server::~Server() {
    if (socket != nullptr && socket->getFd() >= 0) {
        // An exception that left a destructor would end the process, so it is logged and dropped.
        // Exceptions are thrown as pointers here, and the catching side frees them.
        try {
            writeConnectionRecord();
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog.log(1, emptyString.append("Server::~Server: ")->append(e->getMessage()));
        }
    }
    closeSession();
    if (autoSessionPath != nullptr && theStore.load() != nullptr) {
        try {
            theStore.load()->removeSession(autoSessionPath->cString());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog.log(1, emptyString.append("Server::~Server: ")->append(e->getMessage()));
        }
    }
    if (projectFile != nullptr) {
        fclose(projectFile);
        projectFile = nullptr;
    }
    bool reloadNow = false;
    {
        std::lock_guard<std::mutex> guard(sessionCounterMutex);
        // The last session out takes over a pending reload. With two sessions and a reload asked
        // for, the first to end lowers the count to 1 and does nothing more, the second lowers it
        // to 0 and reloads. reloadsRunning rises in the same hold of the lock, so that no new
        // session slips in before the reload starts.
        activeCount--;
        reloadNow = reloadPending && activeCount == 0;
        if (reloadNow) {
            reloadPending = false;
            reloadsRunning++;
        }
    }
    // Called without the lock: runCountedReload() takes it itself at its end, and a std::mutex
    // cannot be taken twice by one thread.
    if (reloadNow)
        runCountedReload();
    std::unique_ptr<String> now(dateTimeText(time(nullptr)));
    theLog.log(2, emptyString.append("Server::~Server terminated ")->append(now.get()));
    options.reset();
    delete autoSessionPath;
    autoSessionPath = nullptr;
}

// A snapshot: the number may have changed by the time the caller looks at it.
int Server::activeSessions() {
    std::lock_guard<std::mutex> guard(sessionCounterMutex);
    return activeCount;
}

// With no session the reload runs on the calling thread before this returns. Several requests
// during running sessions set the same flag and so lead to one reload.
void Server::requestReload() {
    bool reloadNow = false;
    {
        std::lock_guard<std::mutex> guard(sessionCounterMutex);
        // The checks and the rebuilt queues must not change under a running session.
        reloadNow = activeCount == 0;
        if (reloadNow)
            reloadsRunning++;
        else
            reloadPending = true;
    }
    if (reloadNow)
        runCountedReload();
}

// Both flags are looked at between commands only, so a command that is running when the client
// goes is not broken off here. A refused greeting sets `finished`, and then no command is read at
// all.
void Server::run() {
    handshake();
    while (!finished && !peerGone.load())
        readCommand();
    if (peerGone.load())
        theLog.log(3, "Server::run: the client is gone, the session ends");
}

// Adds nothing in this class. The result is a new string that the caller must free; `text` stays
// with its owner.
String* Server::addProtectionKey(String* text) {
    return new String(*text);
}

// This class refuses every type; a derived class that can write further media has to override it.
void Server::checkMediumType(const char* type) {
    throw new Exception(emptyString.append("Medium ")->append(type)->append(" not supported"));
}

void Server::sendCapabilities() {
    // The name of each setting is also the text of the hint the client gets.
    const char* flags[] = {"anonymousUse", "askForProjectInfo", "audioCDSupport", "cdrdao",
                           "copySupport"};
    for (const char* item : flags)
        if (theConfig.getActiveBoolean(item))
            sendInfo("HINT", "%s", item);
    sendInfo("HINT", "defaultSpeed %d %d %d", theConfig.getActiveInt("defaultSpeed"),
             theConfig.getActiveInt("defaultSpeedAudio"),
             theConfig.getActiveInt("defaultSpeedCD-RW"));
    // The value 2 is the one not announced; 0 is sent as "md5=0".
    int md5 = theConfig.getActiveInt("feature.calculateMD5");
    if (md5 != 2)
        sendInfo("HINT", "md5=%d", md5);
    if (theConfig.getActiveBoolean("PAM"))
        sendInfo("HINT", "managedAccounts");
    if (theConfig.maxCopies > 1)
        sendInfo("HINT", "maxCopies %d", theConfig.maxCopies);
    sendInfo("HINT", "maxSpeed %d", theConfig.maxSpeed);
    sendInfo("HINT", "maxMBTransferPerProject %d", theConfig.maxMBytesPerSession);
    if (theConfig.getActiveBoolean("MP3decoding"))
        sendInfo("HINT", "mp3");
    if (theConfig.getActiveBoolean("oggDecoding"))
        sendInfo("HINT", "ogg");
    if (theConfig.getActiveBoolean("overburnSupport"))
        sendInfo("HINT", "overburnSupport");
    int verify = theConfig.getActiveInt("verify");
    if (verify >= 1)
        sendInfo("HINT", "verify=%d", verify);
}

void Server::handshake() {
    sendInfo("INFO", "QVBserver Pro %s", QVB_VERSION);
    sendCapabilities();
    FILE* greeting = fopen(theConfig.greetingFile.cString(), "r");
    if (greeting != nullptr) {
        char piece[1024];
        // A greeting line longer than 1023 bytes goes out as several "INFO" lines, one for each
        // piece that fgets() returns.
        while (fgets(piece, sizeof piece, greeting) != nullptr) {
            size_t n = strlen(piece);
            if (n > 0 && piece[n - 1] == '\n')
                piece[n - 1] = '\0';
            sendInfo("INFO", "%s", piece);
        }
        fclose(greeting);
    }
    {
        // The greeting counts as a command of its own: without this, sendFinal() would find no
        // open command and drop the closing "OK" or "ERR".
        std::lock_guard<std::mutex> guard(outputLock);
        openCommands++;
    }
    int limit = theConfig.getActiveInt("maxOpenConnections");
    if (theConfig.getErrorLevel() > 99) {
        char host[256] = "localhost";
        // The last byte of the zeroed array is kept out of the call, so a host name that gets cut
        // still ends with a zero.
        gethostname(host, sizeof host - 1);
        sendError("Server Configuration Error - see http://%s:%d/ for details", host,
                  theConfig.getActiveInt("portNo"));
        finished = true;
    } else if (activeAtArrival > limit) {
        // The count includes this session: with a limit of 10, the tenth session passes and the
        // eleventh (11 > 10) is refused.
        sendError("%d users (the maximum) are already connected", limit);
        finished = true;
    } else {
        sendOK("connected");
    }
}

void Server::readCommand() {
    // A pending line was read while an earlier command ran and still stands in `line`; it has to
    // be run before the next read overwrites it. Otherwise the wait for input comes first, so that
    // the idle limit applies before readLine() is called.
    if (pendingLine) {
        pendingLine = false;
    } else if (in != nullptr && (in->deadlinePassed() || !waitForNextCommand())) {
        theLog.log(2, "Server::readCommand: idle too long, the session ends");
        finished = true;
        return;
    } else if (in == nullptr || in->readLine(line, sizeof line) == nullptr) {
        theLog.log(3, "fgets(..., inStream) == NULL");
        finished = true;
        return;
    }
    line[sizeof line - 1] = '\0';
    // Cuts at the first CR or LF, so that line ends of either kind are gone before the check for
    // control characters below.
    line[strcspn(line, "\r\n")] = '\0';
    for (const char* p = line; *p != '\0'; p++) {
        // The cast matters where char is signed: bytes from 128 up would be negative and names in
        // UTF-8 would be refused. A tab (9) counts as a control character too.
        if (static_cast<unsigned char>(*p) < 32) {
            {
                std::lock_guard<std::mutex> guard(outputLock);
                // execute(), which normally opens the command, is not reached on this path, and
                // the error needs an open command to be sent.
                openCommands++;
            }
            sendError("command contains control-characters");
            finished = true;
            return;
        }
    }
    try {
        execute();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // The message goes through "%s" because it may hold text from the client, whose percent
        // signs must not be read as a format. The session goes on after the error.
        sendError("%s", e->getMessage().cString());
        theLog.log(1, emptyString.append("exception: ")->append(e->getMessage()));
    } catch (const char* text) {
        sendError("%s", text);
        theLog.log(1, emptyString.append("msg: ")->append(text));
    }
}

bool Server::waitForNextCommand() {
    // A silent client must not hold its connection (and a place below
    // maxOpenConnections) for ever; between commands no job of it runs.
    int seconds = theConfig.getActiveInt("maxIdleSeconds");
    // A connection that has not shown who it is keeps its place for a short time only:
    // otherwise a few silent connections would hold every place below
    // maxOpenConnections for the long limit.
    int early = theConfig.getActiveInt("loginIdleSeconds");
    // With limits of 600 and 30 seconds, a client that is not yet identified gets 30 and later
    // 600. With maxIdleSeconds at 0, meaning no limit, it still gets 30 at first; a
    // loginIdleSeconds of 0 turns the short limit off.
    if (!identified && early > 0 && (seconds <= 0 || early < seconds))
        seconds = early;
    // The same limit holds within a command: a line or an upload that stops coming.
    in->setSilenceLimit(static_cast<int>(std::min(seconds, INT_MAX / 1000)) * 1000);
    if (seconds <= 0)
        return true;
    // waitForInput() takes its time as an int in milliseconds. Slices of one day, 86400000 ms, fit
    // in it, and the loop adds them up to longer limits.
    constexpr std::chrono::milliseconds::rep maxSlice = 24LL * 3600 * 1000;
    // The steady clock does not jump when the system time is set, so the limit is neither
    // stretched nor cut short.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // One last look without waiting accepts a line that came in just as the time ran out.
        if (left.count() <= 0)
            return in->waitForInput(0);
        if (in->waitForInput(static_cast<int>(std::min(left.count(), maxSlice))))
            return true;
    }
}

void CommandLine::split(const char* line) {
    // Words are separated by blanks; the line holds no other control characters here.
    const char* p = line;
    // There is no quoting: a blank within an argument has to arrive as an escape, which
    // decodeArgument() resolves after the split.
    int words = 0;
    while (words < 1 + CommandLine::maxArgs) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        const char* start = p;
        while (*p != '\0' && *p != ' ')
            p++;
        // `p` has already passed the whole word, so the tail of an overlong word is lost and does
        // not turn up as the next argument.
        size_t length = static_cast<size_t>(p - start);
        if (length > CommandLine::maxWord)
            length = CommandLine::maxWord;
        char* target = words == 0 ? word : args[words - 1];
        memcpy(target, start, length);
        target[length] = '\0';
        words++;
    }
    // The command word does not count: "mv a b" has three words and gives n = 2. A blank line
    // gives 0, not -1.
    n = words > 0 ? words - 1 : 0;
}

void Server::execute() {
    {
        // Opened before anything below can throw, so that the "ERR" for any such exception finds
        // an open command.
        std::lock_guard<std::mutex> guard(outputLock);
        openCommands++;
    }
    // Kept on the heap because its six word buffers of 2048 bytes take about 12 KB. They start
    // zeroed, so an argument that was not given reads as an empty string.
    auto command = std::make_unique<CommandLine>();
    CommandLine& c = *command;
    // Split first, then decoded: a blank that comes out of an escape such as "%20" stays inside
    // its argument.
    c.split(line);
    for (int i = 0; i < CommandLine::maxArgs; i++)
        decodeArgument(c.args[i]);

    bool pam = theConfig.getActiveBoolean("PAM");
    if (strcasecmp(c.word, "login") == 0) {
        // The password stays as typed: a stored hash carries its own salt, so it is
        // checked against the account's line (cmdLogin), and wiped after the command.
        theLog.log(2, emptyString.append("login ")->append(c.args[0])->append(" xxxx"));
    } else if (strcasecmp(c.word, "changePassword") == 0) {
        // Logged without its arguments, unlike other commands, so that no password gets into the
        // log. Without PAM the first argument is hashed here, before the handler sees it; with PAM
        // it stays as typed.
        theLog.log(2, "changePassword xxxx");
        if (!pam && c.n >= 1)
            c.hashPassword(0);
    } else {
        // The comparison covers seven letters, so "putFileStart" and "putFileContinue" are also
        // logged at level 4.
        int level =
            (strncasecmp(c.word, "putFile", 7) == 0 || strcasecmp(c.word, "mkdir") == 0) ? 4 : 3;
        theLog.log(level, emptyString.append("command: <")->append(line)->append(">"));
    }

    // These words are open to a client that has not logged in even when anonymous use is off. They
    // also leave `identified` alone, so that sending them does not win the longer idle limit.
    static const char* const open[] = {"client", "login", "newAccount", "setProtocol",
                                       "system", "user",  "vm"};
    bool identity = false;
    for (const char* name : open)
        identity = identity || strcasecmp(c.word, name) == 0;
    // A passwordHash of "unknown" marks a connection without a login. The test comes before the
    // lookup, so such a client gets this same error for known and unknown words alike.
    if (passwordHash.equals("unknown") && !theConfig.getActiveBoolean("anonymousUse") && !identity)
        throw new Exception("Anonymous use is not permitted.");
    // Anonymous work has begun: the session keeps the idle limit of logged-in ones.
    if (!identity && c.word[0] != '\0')
        identified = true;
    // Comes before the lookup because a recorded command is stored as the raw line and not run.
    // When this returns true the reply has been sent; any other command goes on below, and all but
    // "list" have ended the recording.
    if (projectFile != nullptr && recordProjectCommand(c.word))
        return;
    if (c.word[0] == '\0')
        throw new Exception("empty command");
    const Command* found = findCommand(c.word);
    if (found == nullptr) {
        saveLineStr();
        throw new Exception("unknown command");
    }
    // Throws when a rule is broken, so the handler runs only with a checked command line and with
    // c.numbers filled in.
    checkRules(*found, c);
    (this->*(found->handler))(c);
}

// Builds the whole line first so that it goes out in one write. The caller holds outputLock.
void Server::writeLine(const char* tag, const char* text) {
    writeBytes(std::string(tag) + " " + text + "\n");
}

void Server::writeBytes(const std::string& out) {
    if (socket == nullptr || peerGone.load())
        return;
    // A short write means the peer is gone (the socket blocks otherwise): later
    // commands would only burn time for nobody.
    if (socket->write(out.data(), static_cast<int>(out.size())) < static_cast<int>(out.size()))
        peerGone.store(true);
}

void Server::sendFinal(const char* tag, const char* text) {
    std::lock_guard<std::mutex> guard(outputLock);
    if (offline)
        return;
    // The client pairs final replies with its commands, so a surplus one would shift all that
    // follow. If a handler sends "OK" and then throws, the count has gone from 1 to 0 and the
    // "ERR" is logged and dropped.
    if (openCommands <= 0) {
        theLog.log(3, emptyString.append("error: openCommands = ")->append(openCommands));
        return;
    }
    writeLine(tag, text);
    openCommands--;
}

void Server::sendOK(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = replyText(format, args);
    va_end(args);
    sendFinal("OK", text.c_str());
}

void Server::sendError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = replyText(format, args);
    va_end(args);
    sendFinal("ERR", text.c_str());
}

void Server::sendInfo(const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = replyText(format, args);
    va_end(args);
    sendInfo(tag, new String(text.c_str()));
}

// Takes over `text` in every case, also when the line is not sent, so callers pass a new string
// and never free it.
void Server::sendInfo(const char* tag, String* text) {
    std::unique_ptr<String> owned(text);
    if (Thread::currentThread() != ownerThread)
        return;
    // Output lines of the two tools go out only once the client has asked for them;
    // cmdSetProtocol() turns both on for versions above 1.
    if ((strcmp(tag, "CDRECORD") == 0 && !showCdrecord) ||
        (strcmp(tag, "MKISOFS") == 0 && !showMkisofs))
        return;
    std::string cut = cutText(text != nullptr ? text->cString() : nullptr);
    std::lock_guard<std::mutex> guard(outputLock);
    if (!offline)
        writeLine(tag, cut.c_str());
}

void Server::sendInfoLines(const char* tag, const std::string& texts) {
    if (texts.empty() || Thread::currentThread() != ownerThread)
        return;
    if ((strcmp(tag, "CDRECORD") == 0 && !showCdrecord) ||
        (strcmp(tag, "MKISOFS") == 0 && !showMkisofs))
        return;
    size_t tagLength = strlen(tag);
    std::string out;
    // An estimate that saves reallocations: for 160 bytes and the tag "HINT" it reserves 160 + 11
    // * 5 = 215. Shorter lines need more, and the string then grows by itself.
    out.reserve(texts.size() + (texts.size() / 16 + 1) * (tagLength + 1));
    for (size_t start = 0; start < texts.size();) {
        size_t end = texts.find('\n', start);
        if (end == std::string::npos)
            end = texts.size();
        // As cutText does with a single line.
        size_t length = std::min(end - start, static_cast<size_t>(maxReplyText));
        out.append(tag, tagLength).append(1, ' ').append(texts, start, length).append(1, '\n');
        // For "a\nb\n" the starts are 0, 2 and 4, and 4 ends the loop, so the last newline makes
        // no empty line. A last line without a newline is still sent.
        start = end + 1;
    }
    std::lock_guard<std::mutex> guard(outputLock);
    if (!offline)
        writeBytes(out);
}

void Server::sendNumbered(int code, String* text, int logLevel, const HeldDrive* held) {
    std::unique_ptr<String> owned(text);
    if (Thread::currentThread() != ownerThread)
        return;
    std::string cut = cutText(text != nullptr ? text->cString() : nullptr);
    // The client of parallel copies must tell the drives apart.
    int drive = held != nullptr && held->status().state.load() != writerIdle ? held->index() : -1;
    // Drive 1 and code 700 give "700 W1 text" to a client of protocol 5, and "700 text" to one of
    // protocol 4. The prefix is added after the cut, so it is never cut off itself.
    if (drive >= 0 && options.protocolVersion > 4) {
        char prefix[16];
        snprintf(prefix, sizeof prefix, "W%d ", drive);
        cut.insert(0, prefix);
    }
    {
        std::lock_guard<std::mutex> guard(outputLock);
        if (offline)
            return;
        char number[16];
        snprintf(number, sizeof number, "%d", code);
        writeLine(number, cut.c_str());
    }
    // Levels from 10 up mean that the line is not logged. An offline session has returned above
    // and logs nothing here either.
    if (logLevel < 10)
        theLog.log(logLevel, emptyString.append(code)->append(" ")->append(cut.c_str()));
}

String* Server::nextOutputLogName() {
    // The atomic increment gives each thread a number of its own, and the number alone keeps the
    // names of one session apart, since the time stamp is that of the session's start: the second
    // log of a session begun on 2024-01-05 at 08:03:09 is "20240105080309.002".
    int count = ++outputLogCount;
    String dir = theConfig.getDirectory("logDir");
    struct tm local;
    localtime_r(&startTime, &local);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d.%03d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, count);
    // Copies on worker threads name their logs at the same time: the text is read
    // from a copy, since the first cString() of a String fills its cache.
    String id(userId);
    String user = userPathComponent(id.cString());
    return new String(
        emptyString.append(&dir)->append("/")->append(&user)->append("/")->append(stamp));
}

void Server::requireLogin() const {
    if (passwordHash.equals("unknown"))
        throw new Exception("Not logged in.");
}

void Server::requireSession() const {
    if (session == nullptr)
        throw new Exception("no open session");
}

// Looks at whole components between slashes: "..", "a/.." and "a/../b" are refused, while "a..b"
// and "..a/b" pass.
void Server::checkFileName(const char* name) {
    const char* p = name;
    while (true) {
        const char* slash = strchr(p, '/');
        size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            throw new Exception("file name contains /../");
        if (slash == nullptr)
            return;
        p = slash + 1;
    }
}

// Works in place because no escape gets longer when decoded: "%E9" takes three bytes and yields at
// most two, "%u20AC" takes six and yields at most three. So `out` never overtakes `p`.
void Server::decodeArgument(char* word) const {
    char* out = word;
    const char* p = word;
    // Up to protocol 3 a backslash is the escape: "\_" stands for a blank, and a backslash before
    // any other character gives that character. A single backslash at the end is dropped.
    if (options.protocolVersion <= 3) {
        while (*p != '\0') {
            if (*p == '\\') {
                p++;
                if (*p == '\0')
                    break;
                *out++ = *p == '_' ? ' ' : *p;
                p++;
            } else {
                *out++ = *p++;
            }
        }
        *out = '\0';
        return;
    }
    bool utf8 = theConfig.mkisofsWithUTF8;
    while (*p != '\0') {
        if (*p != '%') {
            *out++ = *p++;
            continue;
        }
        if (p[1] == '\0') {
            p++; // a "%" at the end is dropped
            continue;
        }
        long code = -1;
        int used = 0;
        if (p[1] == 'u') {
            // Each digit is read only if the one before it was valid, so the terminating zero
            // stops the chain and nothing behind the string is read.
            int a = hexDigitValue(p[2]), b = a >= 0 ? hexDigitValue(p[3]) : -1,
                c = b >= 0 ? hexDigitValue(p[4]) : -1, d = c >= 0 ? hexDigitValue(p[5]) : -1;
            if (d >= 0) {
                code = (a << 12) | (b << 8) | (c << 4) | d;
                used = 6;
            }
        } else {
            int a = hexDigitValue(p[1]), b = a >= 0 ? hexDigitValue(p[2]) : -1;
            if (b >= 0) {
                code = (a << 4) | b;
                used = 3;
            }
        }
        if (code < 0) {
            // An invalid escape: the "%" and the next byte become one "_".
            *out++ = '_';
            // The byte after "%" is not the terminating zero here, as that case was handled above,
            // so two steps stay within the string: "%zz" becomes "_z".
            p += 2;
            continue;
        }
        p += used;
        // A zero byte would end the argument early, so it becomes "_". With UTF-8 on, "%E9" gives
        // the bytes C3 A9 and "%u20AC" gives E2 82 AC; with it off, the first gives the single
        // byte E9 and the second, being above 255, "_".
        if (code == 0) {
            *out++ = '_';
        } else if (code < 128) {
            *out++ = static_cast<char>(code);
        } else if (utf8 && code <= 0x7FF) {
            *out++ = static_cast<char>(0xC0 | (code >> 6));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (utf8) {
            *out++ = static_cast<char>(0xE0 | (code >> 12));
            *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (code & 0x3F));
        } else if (code <= 255) {
            *out++ = static_cast<char>(code);
        } else {
            *out++ = '_';
        }
    }
    *out = '\0';
}

// Writes a name as one word without blanks, so that it can stand in a line whose fields are
// separated by blanks. The caller frees the result.
String* Server::encodeName(const char* name) {
    auto* result = new String();
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    char piece[16];
    while (*p != 0) {
        long code = -1;
        int used = 1;
        // Reads UTF-8 sequences of two and three bytes. A name that ends within a sequence fails
        // the test on its zero byte before anything further is read; all other bytes are taken
        // singly.
        if ((p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
            code = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
            used = 2;
        } else if ((p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            code = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            used = 3;
        } else {
            code = p[0];
        }
        p += used;
        // The bytes C3 A9 become "%E9", E2 82 AC become "%u20AC", a blank becomes "%20" and the
        // percent sign itself "%25".
        if (code > 255)
            snprintf(piece, sizeof piece, "%%u%04lX", code);
        else if (code >= '!' && code <= '~' && code != '%')
            snprintf(piece, sizeof piece, "%c", static_cast<char>(code));
        else
            snprintf(piece, sizeof piece, "%%%02lX", code);
        result->append(piece);
    }
    return result;
}

void Server::cmdOK(CommandLine&) {
    sendOK("%s", "");
}

void Server::cmdSystem(CommandLine& c) {
    if (c.n >= 1)
        clientSystem.assign(c.arg(0));
    if (c.n >= 2)
        clientSystemVersion.assign(c.arg(1));
    sendOK("%s", "");
}

void Server::cmdUser(CommandLine& c) {
    if (c.n >= 1 && strcasecmp(c.arg(0), "noID") != 0)
        clientUser.assign(c.arg(0));
    if (c.n >= 2)
        clientUserExtra.assign(c.arg(1));
    // Set only while there is no user id yet, so neither a repeated "user" nor one after the id is
    // set changes it. System "Linux", user "u1" and extra "pc1" give "Linux-u1-pc1", without a
    // user "Linux-pc1". The "system" command has to come first for its value to be used.
    if (userId.equals("unknown")) {
        std::string id = clientSystem.cString();
        if (!clientUser.equals("unknown"))
            id += std::string("-") + clientUser.cString();
        id += std::string("-") + clientUserExtra.cString();
        if (id.size() > 1023)
            id.resize(1023);
        userId.assign(id.c_str());
    }
    sendOK("%s", "");
}

void Server::cmdSetProtocol(CommandLine& c) {
    int version;
    // Versions count from 1; a number that does not fit is no version either.
    char* end = nullptr;
    // strtoll() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // make a good number fail. The test below also refuses an empty argument and trailing
    // characters as in "4x".
    errno = 0;
    long long value = strtoll(c.arg(0), &end, 10);
    if (end == c.arg(0) || *end != '\0' || errno == ERANGE || value < 1 || value > INT_MAX)
        throw new Exception("invalid");
    version = static_cast<int>(value);
    // Takes effect with the next line, as the arguments of this one are already decoded.
    options.protocolVersion = version;
    // Only turned on here: going back to version 1 leaves both flags as they are.
    if (version > 1) {
        showCdrecord = true;
        showMkisofs = true;
    }
    sendOK("%s", "");
}

void Server::cmdQuit(CommandLine&) {
    theLog.log(3, "connection terminated by client");
    sendOK("%s", "");
    // Ends the loop in run() after this command; the cleanup is left to the destructor.
    finished = true;
}
