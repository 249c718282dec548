/*
 * Plays the client of a session in a single thread, so that a test can hand over command lines and
 * compare the replies. A Conversation joins a ServerPro to its own socket pair; run() writes the
 * whole input first, lets the session work until quit, and only then collects the replies through
 * output(). The installation and its configuration are shared by the conversations, so a test that
 * changes settings has to restore them.
 */
#include "SessionHarness.h"

#include "foundation/Socket.h"
#include "support/TestInstallation.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace protocoltest {
namespace {

SharedInstallation& installation =
    SharedInstallation::add("qvbprotocol", {"projects", "export", "spool"}, [](TestInstallation&) {
        Socket::setClosePauseMillis(0);
        loadConfig();
    });

} // namespace

const std::string& dir() {
    return installation->path();
}
std::string logDir() {
    return installation->logDir();
}
std::string exportDir() {
    return dir() + "/export";
}

void loadConfig(const std::string& extra) {
    installation->configure("projectsDir = " + dir() + "/projects\nexportDir = " + exportDir() +
                            "\nspoolDir = " + dir() + "/spool\nmaxCopies = 3\n" + extra);
}

Conversation::Conversation() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    clientFd = fds[1];
    // Non-blocking, so that output() stops when the socket is drained instead of waiting for more.
    fcntl(clientFd, F_SETFL, fcntl(clientFd, F_GETFL) | O_NONBLOCK);
    socket = std::make_unique<Socket>(fds[0]);
    session = std::make_unique<ServerPro>(socket.get());
}

Conversation::~Conversation() {
    // The session was given the raw socket pointer, so it goes first.
    session.reset();
    socket.reset();
    close(clientFd);
}

std::vector<std::string> Conversation::output() {
    char chunk[65536];
    ssize_t n;
    while ((n = read(clientFd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            received.append(chunk, static_cast<size_t>(n));
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl = received.find('\n'); nl != std::string::npos;
         nl = received.find('\n', start)) {
        lines.push_back(received.substr(start, nl - start));
        start = nl + 1;
    }
    // An unfinished last line stays in received for the next call.
    received.erase(0, start);
    return lines;
}

std::vector<std::string> Conversation::run(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    text += "quit\n";
    // Nothing reads while this writes, so a text larger than the socket buffer shows up as a short
    // count.
    if (write(clientFd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the command lines did not fit into the socket");
    session->run();
    std::vector<std::string> all = output();
    std::vector<std::string> after;
    bool greeted = false;
    for (const std::string& l : all) {
        if (greeted)
            after.push_back(l);
        greeted = greeted || l == "OK connected";
    }
    // Takes off the reply to the quit added above.
    if (!after.empty() && after.back() == "OK ")
        after.pop_back();
    return after;
}

} // namespace protocoltest
