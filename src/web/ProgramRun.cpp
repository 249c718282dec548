// Small programs below "/cgi-bin/", run for POST requests: the request body goes to
// the program's input, its output goes back as the answer after a status line, piece
// by piece as it comes and up to a limit. The program sees the few variables of the
// CGI standard and nothing of the server's environment, and it is stopped when its
// client goes away.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/Process.h"
#include "foundation/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// The programs' directory: fixed, so that the web directory cannot hold them;
// CGIDIR names another one (test installations).
std::string programDirectory() {
    const char* dir = getenv("CGIDIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/var/QVBserver/http";
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The meta-variables of RFC 3875 that this server can give, and a plain PATH.
void setProgramEnvironment(Process& child, const HTTPRequest& request, Socket* socket, int length) {
    child.clearEnvironment();
    child.setEnvironment("PATH", "/usr/local/bin:/usr/bin:/bin");
    child.setEnvironment("GATEWAY_INTERFACE", "CGI/1.1");
    child.setEnvironment("SERVER_PROTOCOL", "HTTP/1.0");
    child.setEnvironment("SERVER_SOFTWARE", "QVBserver/" QVB_VERSION);
    child.setEnvironment("REQUEST_METHOD", "POST");
    child.setEnvironment("SCRIPT_NAME", request.getURI().cString());
    child.setEnvironment("PATH_INFO", "");
    child.setEnvironment("QUERY_STRING", "");
    child.setEnvironment("CONTENT_LENGTH", std::to_string(length).c_str());
    child.setEnvironment("REMOTE_ADDR", socket->peerName().cString());
    child.setEnvironment("SERVER_NAME", request.getHost().cString());
    child.setEnvironment(
        "SERVER_PORT",
        std::to_string(static_cast<uint16_t>(theConfig.getActiveInt("portNo"))).c_str());
}
} // namespace

void HTTPServer::programRun(HTTPRequest& request, PrintWriter& out) {
    const String& uri = request.getURI();
    theLog.log(2, emptyString.append("POST2 ")->append(&uri));
    std::string program = programDirectory() + "/" + uri.cString();
    while (program.size() > 1 && program.back() == '/')
        program.pop_back();
    struct stat info;
    int length = request.getContentLength();
    if (stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        access(program.c_str(), X_OK) != 0 || length > maxPostBody) {
        answerError(request, out, 501);
        return;
    }

    Process child(program.c_str());
    setProgramEnvironment(child, request, socket, length);
    child.logCommandLine();
    child.start(nullptr, false);
    const std::string status = "HTTP/1.0 200 OK\n";
    long long sent = 0;
    bool statusSent = false;
    bool stop = false;
    // Sends what the program gave so far; false when the client no longer takes it.
    auto pass = [&](const char* data, size_t size) {
        if (!statusSent) {
            statusSent = true;
            if (socket->write(status.data(), static_cast<int>(status.size())) !=
                static_cast<int>(status.size()))
                return false;
            sent += static_cast<long long>(status.size());
        }
        if (size == 0)
            return true;
        int n = socket->write(data, static_cast<int>(size));
        sent += n > 0 ? n : 0;
        return n == static_cast<int>(size);
    };
    InputStream* in = socket->getInputStream();
    int remaining = length;
    // A program that gets no body sees the end of its input at once.
    if (remaining == 0)
        child.closeStdin();
    int passed = 0;
    // The client has sent its end (half or whole close): from then on only an error on
    // the connection (its reset, once the client is really gone) is watched for.
    bool clientEnded = false;
    for (int loops = 0; !stop; loops++) {
        theLog.logCategory("POST2", "i = %d %d", passed, loops);
        // Once the body is in, the client's side is watched for its going away.
        short watch = remaining > 0 ? POLLOUT : clientEnded ? 0 : POLLIN;
        pollfd fds[2] = {{child.stdoutReadFd(), POLLIN, 0},
                         {remaining > 0 ? child.stdinWriteFd() : socket->getFd(), watch, 0}};
        int r = poll(fds, 2, programWaitMillis);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            theLog.log(2, "POST2: the program is silent too long, it is stopped");
            break;
        }
        if (fds[0].revents != 0) {
            char piece[4096];
            ssize_t n = child.readStdout(piece, sizeof piece);
            theLog.logCategory("POST2", "n = %d", static_cast<int>(n));
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                break;
            if (sent + n > maxProgramOutput) {
                theLog.log(2, "POST2: the program's output is over the limit, it is stopped");
                stop = true;
            } else if (!pass(piece, static_cast<size_t>(n))) {
                theLog.log(2, "POST2: the client is gone, the program is stopped");
                stop = true;
            }
        }
        if (remaining > 0 && fds[1].revents != 0) {
            // What the client sent so far goes on in one piece; a client that stops
            // sending ends the program's input.
            char piece[4096];
            int n = in->waitForInput(bodyWaitMillis)
                        ? in->read(piece, std::min(remaining, static_cast<int>(sizeof piece)))
                        : 0;
            theLog.logCategory("POST2", "%s", "*");
            if (n <= 0 || child.writeStdin(piece, static_cast<size_t>(n)) != n)
                remaining = 0;
            else {
                remaining -= n;
                passed += n;
            }
            if (remaining == 0)
                child.closeStdin();
        } else if (remaining == 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) {
            theLog.log(2, "POST2: the client is gone, the program is stopped");
            stop = true;
        } else if (remaining == 0 && (fds[1].revents & POLLIN) != 0) {
            char extra[4096];
            ssize_t n = recv(socket->getFd(), extra, sizeof extra, MSG_DONTWAIT);
            if (n == 0) {
                // A client that closed only its sending side still reads the answer; one
                // that is gone answers the status line with a reset.
                clientEnded = true;
                if (!pass(nullptr, 0))
                    stop = true;
            } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                theLog.log(2, "POST2: the client is gone, the program is stopped");
                stop = true;
            }
            // Bytes beyond the body belong to no request and are dropped.
        }
    }
    // Stopped, done or silent: the program does not run on without its client (the
    // Process kills and reaps a child that still runs when it goes).
    if (!statusSent && !stop)
        pass(nullptr, 0);
    HTTPResponse response;
    response.setBytesSent(sent);
    logAccess(request, response);
    theLog.log(2, "POST2 end");
}
