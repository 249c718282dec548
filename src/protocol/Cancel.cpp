// Lines the client sends while a long command runs: a cancel, an answer to a
// medium check, or a line meant for another drive's thread.
#include "protocol/Server.h"

#include "foundation/Exception.h"
#include "foundation/FdReader.h"
#include "foundation/InputStream.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "foundation/Words.h"
#include "writers/HeldDrive.h"
#include "writers/Queue.h"
#include "writers/WriterStatus.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

void Server::rankHint(int ahead) {
    sendInfo("HINT", "rank %d", ahead);
}

int Server::cancelTest(int wakeFd) {
    // Only the session thread watches the connection; copies on worker threads
    // sleep until the queue changes, and their lines reach them as their drive's
    // forwarded line.
    bool sessionThread = Thread::currentThread() == ownerThread;
    if (sessionThread && !offline && waitingForDrive)
        sendWriterStatus();
    if (offline || in == nullptr || !sessionThread) {
        waitReadable(wakeFd, 1000);
        return 0;
    }
    return filterCancel(nullptr, inputOrEvent(wakeFd, 1000)) ? 1 : 0;
}

bool Server::inputOrEvent(int eventFd, int milliseconds) {
    if (in->waitForInput(0) || in->getFd() < 0)
        return true;
    struct pollfd fds[2] = {{in->getFd(), POLLIN, 0}, {eventFd, POLLIN, 0}};
    int n = 0;
    do
        n = poll(fds, eventFd >= 0 ? 2 : 1, milliseconds);
    while (n < 0 && errno == EINTR);
    // Bytes of a record an SSL stream holds count only once they are a whole line's
    // worth; a readable descriptor is input as waitForInput says.
    return n != 0 && (n < 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0);
}

bool Server::isCommandCancelled() {
    // A line already waiting to run must not be overwritten by the next one.
    if (Thread::currentThread() != ownerThread || in == nullptr || pendingLine)
        return false;
    if (!in->waitForInput(0))
        return false;
    if (in->readLine(line, sizeof line) == nullptr)
        return false;
    if (strlen(line) <= 6)
        theLog.log(5, emptyString.append("* isCommandCancelled: <")->append(line)->append(">"));
    if (strncasecmp(line, "cancel", 6) == 0)
        return true;
    pendingLine = true;
    return false;
}

int Server::cancelWatchFd() {
    if (Thread::currentThread() != ownerThread || offline || in == nullptr || pendingLine)
        return -1;
    return in->getFd();
}

bool Server::writeCancelled(HeldDrive& drive, bool inputReady) {
    String text;
    if (!drive.medium().takeForwardedLine(text)) {
        if (cancelWatchFd() < 0)
            return false;
        if (!inputReady && in->available() == 0)
            return false;
        if (in->readLine(line, sizeof line) == nullptr) {
            // A client that has gone cancels nothing: the disc is finished offline.
            offline = true;
            return false;
        }
        line[strcspn(line, "\r\n")] = '\0';
        text.assign(line);
        pendingLine = true;
    }
    std::vector<std::string> parts = splitWords(text.cString());
    size_t next = 0;
    if (!parts.empty() && parts[0].size() > 1 && parts[0][0] == 'W') {
        int target = parseInteger(parts[0].c_str() + 1);
        if (target >= 0 && target < maxWriters && target != drive.index()) {
            writerStatus[target].medium.setForwardedLine(text.cString());
            pendingLine = false;
            return false;
        }
        next = 1;
    }
    if (next < parts.size() && strcasecmp(parts[next].c_str(), "cancel") == 0) {
        pendingLine = false;
        return true;
    }
    // Any other line runs as the next command once the job is over.
    return false;
}

bool Server::filterCancel(HeldDrive* held, bool inputReady) {
    Thread* self = Thread::currentThread();
    int drive = held != nullptr ? held->index() : -1;
    String text;
    bool fromConnection = false;
    if (held == nullptr || !held->medium().takeForwardedLine(text)) {
        if (!inputReady || self != ownerThread || in == nullptr || pendingLine)
            return false;
        if (in->readLine(line, sizeof line) == nullptr)
            return true; // the client has gone
        line[strcspn(line, "\r\n")] = '\0';
        pendingLine = true;
        fromConnection = true;
        text.assign(line);
    }

    std::vector<std::string> parts = splitWords(text.cString());
    size_t next = 0;
    if (!parts.empty() && parts[0].size() > 1 && parts[0][0] == 'W') {
        int target = parseInteger(parts[0].c_str() + 1);
        if (target == drive || target < 0 || target >= maxWriters) {
            next = 1;
        } else {
            // The thread working with that drive finds it at its own next call.
            writerStatus[target].medium.setForwardedLine(text.cString());
            if (fromConnection)
                pendingLine = false;
            return false;
        }
    }
    std::string command = next < parts.size() ? parts[next] : "";
    const char* argument = next + 1 < parts.size() ? parts[next + 1].c_str() : nullptr;

    if (strcasecmp(command.c_str(), "setBurnOffline") == 0) {
        // The line stays pending and runs after the job as the ordinary command.
        offline = true;
        {
            std::lock_guard<std::mutex> guard(optionsLock);
            options.burnOffline = true;
        }
        theLog.log(3, "Server::filterCancel: setBurnOffline");
        return false;
    }
    const char* answers[] = {"setAcceptEmptyCD", "setAcceptKey", "setAcceptKey2", "setAcceptMedium",
                             "setAcceptWithoutUserID"};
    const char* answer = nullptr;
    for (const char* candidate : answers)
        if (strcasecmp(command.c_str(), candidate) == 0)
            answer = candidate;
    if (answer == nullptr)
        return true;
    if (held == nullptr)
        throw new Exception("Internal error: Has no writer");

    if (fromConnection)
        pendingLine = false;
    std::unique_lock<std::mutex> guard(optionsLock);
    if (strcmp(answer, "setAcceptEmptyCD") == 0) {
        options.rejectEmptyCD = false;
        theLog.log(3, "Server::filterCancel: setAcceptEmptyCD");
    } else if (strcmp(answer, "setAcceptMedium") == 0) {
        options.medium.assign(held->medium().mediumType);
        theLog.log(3, "Server::filterCancel: setAcceptMedium");
    } else if (strcmp(answer, "setAcceptWithoutUserID") == 0) {
        options.rejectWithoutUserID = false;
        theLog.log(3, "Server::filterCancel: setAcceptWithoutUserID");
    } else {
        std::string key = argument != nullptr ? argument : "default";
        if (key.size() > 32)
            key.resize(32);
        options.acceptKey.assign(key.c_str());
        theLog.log(3, emptyString.append("Server::filterCancel: setAcceptKey2")
                          ->append(" <")
                          ->append(key.c_str())
                          ->append(">"));
    }
    guard.unlock();
    // The next medium check is to look at the medium again.
    loadMedium(*held);
    held->mediumAnswered = true;
    return false;
}

Server::ToolWait Server::waitForToolOrCancel(HeldDrive& held, Process& p, int seconds) {
    struct pollfd fds[2] = {{p.stdoutReadFd(), POLLIN, 0}, {cancelWatchFd(), POLLIN, 0}};
    int ready = 0;
    do {
        ready = poll(fds, 2, seconds < 0 ? -1 : seconds * 1000);
    } while (ready < 0 && errno == EINTR);
    auto readable = [](const struct pollfd& f) {
        return f.fd >= 0 && (f.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    };
    if (writeCancelled(held, readable(fds[1])))
        return ToolWait::cancelled;
    if (ready == 0)
        return ToolWait::silent;
    return readable(fds[0]) ? ToolWait::output : ToolWait::other;
}

const char* Server::nextWriteLine(HeldDrive& held, Process& p, bool& toldTooLate) {
    while (!toldTooLate && !p.hasBufferedLine()) {
        ToolWait wait = waitForToolOrCancel(held, p, -1);
        if (wait == ToolWait::output)
            break;
        if (wait == ToolWait::cancelled)
            answerCancel(held, p, toldTooLate);
        // else a line of the client, kept for after the job
    }
    return p.nextLine(0);
}

void Server::answerCancel(HeldDrive& held, Process& p, bool& toldTooLate) {
    // The lead-out of growisofs counts as fixating too.
    if (held.status().state == writerFixating) {
        // Stopping now would spoil a disc whose data is all written.
        toldTooLate = true;
        theLog.log(3, "Server::answerCancel: cancel while fixating ignored");
        sendInfo("INFO", "Too late to cancel: the disc is being fixated and will be finished.");
        return;
    }
    theLog.log(3, "Server::answerCancel: cancelled");
    p.terminate();
    throw new Exception("%s", writingCancelled);
}
