// Small programs below "/cgi-bin/", run for POST requests: the request body goes to
// the program's input, its output goes back as the answer after a status line.
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/Process.h"
#include "foundation/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <string>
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
    child.logCommandLine();
    child.start(nullptr, false);
    std::string answer = "HTTP/1.0 200 OK\n";
    InputStream* in = socket->getInputStream();
    int remaining = length;
    // A program that gets no body sees the end of its input at once.
    if (remaining == 0)
        child.closeStdin();
    int passed = 0;
    for (int loops = 0;; loops++) {
        theLog.logCategory("POST2", "i = %d %d", passed, loops);
        pollfd fds[2] = {{child.stdoutReadFd(), POLLIN, 0}, {child.stdinWriteFd(), POLLOUT, 0}};
        int r = poll(fds, remaining > 0 ? 2 : 1, programWaitMillis);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (fds[0].revents != 0) {
            char piece[4096];
            ssize_t n = child.readStdout(piece, sizeof piece);
            theLog.logCategory("POST2", "n = %d", static_cast<int>(n));
            if (n <= 0)
                break;
            answer.append(piece, static_cast<size_t>(n));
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
        }
    }
    out.write(answer.data(), 0, static_cast<int>(answer.size()));
    out.flush();
    HTTPResponse response;
    response.setBytesSent(static_cast<long long>(answer.size()));
    logAccess(request, response);
    theLog.log(2, "POST2 end");
}
