#include "foundation/ServerSocket.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {
constexpr int listenBacklog = 128;

void pause(int milliseconds) {
    struct timespec wait = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
} // namespace

ServerSocket::ServerSocket(int portNo, int attempts, int pauseMillis) : port(portNo) {
    // Close-on-exec: the tools the server runs must not hold the port or a client open.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw new Exception("socket() failed");

    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
        theLog.log(1, "SO_REUSEADDR activated");
    } else {
        int error = errno;
        theLog.log(1, emptyString.append("set SO_REUSEADDR: errno = ")
                          ->append(error)
                          ->append(" <")
                          ->append(strerror(error))
                          ->append(">"));
    }

    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(portNo));
    bool bound = false;
    for (int attempt = 1; attempt <= attempts; attempt++) {
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) {
            bound = true;
            break;
        }
        if (attempt < attempts)
            pause(pauseMillis);
    }
    if (!bound) {
        close(fd);
        fd = -1;
        throw new Exception("cannot bind socket to port %d", portNo);
    }

    // A backlog of a handful makes the kernel drop the handshakes of a burst of clients,
    // and each of them then waits a second or more before it tries again.
    if (listen(fd, listenBacklog) != 0) {
        close(fd);
        fd = -1;
        throw new Exception("listen() failed");
    }

    struct sockaddr_in local = {};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&local), &size) == 0)
        port = ntohs(local.sin_port);
}

ServerSocket::~ServerSocket() {
    if (fd >= 0)
        close(fd);
}

namespace {
// Failures of one connection (Linux hands pending network errors to accept) and
// shortages that end when connections close: the listener itself is fine, and
// ending the daemon for them would let any client stop the service.
bool isTransient(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETDOWN:
    case ENETUNREACH:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

bool isShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
} // namespace

Socket* ServerSocket::accept() {
    bool shortageLogged = false;
    for (;;) {
        int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            return new Socket(connection);
        int error = errno;
        if (!isTransient(error))
            throw new Exception("accept() failed on port %d", port);
        if (isShortage(error)) {
            // The pending connection stays queued: wait for a descriptor to come free.
            if (!shortageLogged)
                theLog.log(1, emptyString.append("accept() failed on port ")
                                  ->append(port)
                                  ->append(": ")
                                  ->append(strerror(error))
                                  ->append(", waiting"));
            shortageLogged = true;
            pause(100);
        }
    }
}
