/*
 * Plays both ends of a client connection inside one process: the session runs on the calling
 * thread at one end of a socket pair, while a background thread drains the other end into a byte
 * buffer. That draining keeps the session from blocking on a full socket when it writes much
 * output. Input goes the other way through a non-blocking write loop, which a helper thread drives
 * during a full command run. Queries first wait until the socket is drained and then split or
 * search a copy of the buffer, so they see what the session wrote before the call.
 */
#include "JobSession.h"

#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "spool/Session.h"
#include "writers/WriterStatus.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

JobSession::JobSession(const Maker& make) {
    Socket::setClosePauseMillis(0);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    clientFd = fds[1];
    socket = std::make_unique<Socket>(fds[0]);
    session = make ? make(socket.get()) : std::make_unique<ServerPro>(socket.get());
    // Non-blocking on the client's end only. The reader must not sleep in read while it holds
    // bytesLock, and send must get EAGAIN from a full socket so that it can look at runEnded.
    fcntl(clientFd, F_SETFL, fcntl(clientFd, F_GETFL) | O_NONBLOCK);
    reader = std::thread([this] {
        std::vector<char> chunk(1 << 20);
        for (;;) {
            struct pollfd p = {clientFd, POLLIN, 0};
            // The time-out of 100 ms only brings the loop round again; the thread ends through
            // read, on end of stream or an error.
            if (poll(&p, 1, 100) <= 0)
                continue;
            // Read under the lock: a test that finds the socket empty while holding
            // it has everything the session wrote so far.
            std::lock_guard<std::mutex> guard(bytesLock);
            ssize_t n = read(clientFd, chunk.data(), chunk.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            bytes.append(chunk.data(), static_cast<size_t>(n));
        }
    });
}

JobSession::~JobSession() {
    // The status entry holds a raw pointer to the session, so it is cleared before the session is
    // destroyed.
    if (heldWriter >= 0) {
        writerStatus[heldWriter].state = writerIdle;
        writerStatus[heldWriter].ownerThread = nullptr;
        writerStatus[heldWriter].session = nullptr;
    }
    session.reset();
    // The session's end closes its side; the reader then meets the end of the stream.
    ::shutdown(socket->getFd(), SHUT_RDWR);
    // The reader uses clientFd and bytes, so it must have ended before the descriptor is closed.
    reader.join();
    socket.reset();
    close(clientFd);
}

void JobSession::send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(clientFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket with nobody reading would never drain. Without this test the sender would
        // loop for ever and the join in run would hang.
        if (n < 0 && errno == EAGAIN && runEnded)
            throw std::runtime_error("the session reads no more");
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {clientFd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            throw std::runtime_error("cannot send to the session");
        done += static_cast<size_t>(n);
    }
}

void JobSession::run(const std::vector<std::string>& commandLines) {
    std::string text;
    for (const std::string& l : commandLines)
        text += l + "\n";
    // Large uploads do not fit into the socket: they are sent while the session reads.
    std::thread sender([this, &text] {
        // An exception that left the thread function would terminate the whole test program.
        try {
            send(text + "quit\n");
        } catch (const std::runtime_error&) {
            // The session ended before it read everything.
        }
    });
    session->run();
    // A session that ended early reads no more: the rest of the input is given up.
    runEnded = true;
    // The sender refers to the local text, so it is joined before text goes out of scope.
    sender.join();
    runEnded = false;
}

std::string JobSession::dataDirectory() {
    if (session->getSession() == nullptr)
        return "";
    // The unique_ptr owns the item returned; its characters are copied into the result before it
    // is freed.
    std::unique_ptr<String> first(session->getSession()->firstItem());
    return first != nullptr ? first->cString() : "";
}

HeldDrive& JobSession::holdWriter(int writer) {
    heldWriter = writer;
    held = std::make_unique<HeldDrive>(writer);
    WriterStatus& w = writerStatus[writer];
    w.session = session.get();
    w.ownerThread = Thread::currentThread();
    w.state = writerReserved;
    w.medium.reset();
    return *held;
}

std::string JobSession::received() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(bytesLock);
            int pending = 0;
            // The reader takes bytes off the socket and appends them under the same lock, so
            // nothing pending here means nothing is in transit between the two.
            if (ioctl(clientFd, FIONREAD, &pending) != 0 || pending == 0)
                return bytes;
        }
        struct pollfd none = {-1, 0, 0};
        // A negative descriptor is ignored by poll, which makes this a 5 ms sleep, with the lock
        // released so that the reader can get on.
        poll(&none, 0, 5);
    }
}

std::vector<std::string> JobSession::lines() {
    std::string text = received();
    std::vector<std::string> result;
    size_t start = 0;
    // Text after the last newline is left out: "a\nb" yields only "a".
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        result.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return result;
}

bool JobSession::hasLine(const std::string& line) {
    for (const std::string& l : lines())
        if (l == line)
            return true;
    return false;
}

std::vector<std::string> JobSession::linesWith(const std::string& prefix) {
    std::vector<std::string> result;
    for (const std::string& l : lines())
        if (l.rfind(prefix, 0) == 0)
            result.push_back(l);
    return result;
}
