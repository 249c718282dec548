/*
 * Carries a byte stream to and from the server over one TCP socket, plain or inside TLS. The
 * constructor resolves the name and connects; startTls, if used, comes next, because once ssl is
 * set both directions go through OpenSSL. Outgoing bytes leave through write and sendFile, which
 * return when everything is handed over or else throw ClientError. Incoming bytes go from receive
 * through fill into buffered, and readLine, readExact and readRest take them from bufferedPos on,
 * so these can follow one another without losing bytes read ahead.
 */
#include "Connection.h"

#include "ClientError.h"
#include "Interrupt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {
// Returns the error instead of throwing it, so that callers write "throw lost(...)" and the
// compiler sees that the path ends there.
ClientError lost(const std::string& address) {
    return ClientError("the connection to " + address + " broke", exitConnection);
}

bool addressIsLoopback(const sockaddr* peer) {
    if (peer->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr) >> 24) == 127;
    if (peer->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

// Connects one address without blocking longer than the deadline; the socket is
// blocking again afterwards. -1 with errno set on failure.
int connectWithin(const addrinfo* address, int timeoutMs) {
    int s = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (s < 0)
        return -1;
    // The original flags are kept so that the socket can be put back into blocking mode, which
    // write and receive rely on.
    int flags = fcntl(s, F_GETFL);
    fcntl(s, F_SETFL, flags | O_NONBLOCK);
    if (connect(s, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            // close may overwrite errno, and the caller reports the reason from it.
            int saved = errno;
            close(s);
            errno = saved;
            return -1;
        }
        // A pending connect makes the socket writable when it has finished, whether it succeeded
        // or failed. A signal restarts the wait unless it was an interrupt request.
        pollfd p{s, POLLOUT, 0};
        int r;
        do
            r = poll(&p, 1, timeoutMs);
        while (r < 0 && errno == EINTR && !interrupt::requested());
        // Writability alone does not mean success: SO_ERROR holds the outcome, 0 for connected. A
        // timeout and an interrupted wait are mapped to errno values so that all failures leave
        // the same way.
        int error = 0;
        socklen_t length = sizeof error;
        if (r <= 0)
            error = r == 0 ? ETIMEDOUT : EINTR;
        else
            getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            close(s);
            errno = error;
            return -1;
        }
    }
    fcntl(s, F_SETFL, flags);
    return s;
}
} // namespace

// Accepts "host", "host:8080", "[::1]:8080" and a bare "::1"; without a port, defaultPort is used.
// Throws with the usage exit code on malformed text, in which case host may already have been
// changed.
void splitServer(const std::string& text, int defaultPort, std::string& host, int& port) {
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos)
            throw ClientError("invalid server address \"" + text + "\"", exitUsage);
        // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from
        // index 1, "::1", and the port text starts at index 6.
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                throw ClientError("invalid server address \"" + text + "\"", exitUsage);
            portText = text.substr(close + 2);
        }
    } else {
        size_t colon = text.find(':');
        // More than one colon without brackets: a bare IPv6 address.
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        } else {
            host = text;
        }
    }
    if (host.empty())
        throw ClientError("invalid server address \"" + text + "\"", exitUsage);
    port = defaultPort;
    if (!portText.empty() || (text.size() > 0 && text.back() == ':')) {
        char* end = nullptr;
        long value = strtol(portText.c_str(), &end, 10);
        // A leftover such as the "x" in "80x" stops strtol early and is refused. A number too
        // large for long comes back as its limit and fails the range test.
        if (portText.empty() || *end != '\0' || value < 1 || value > 65535)
            throw ClientError("invalid port in \"" + text + "\"", exitUsage);
        port = static_cast<int>(value);
    }
}

Connection::Connection(const std::string& h, int p, int timeoutSeconds)
    : serverHost(h), serverPort(p) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(p);
    int r = getaddrinfo(h.c_str(), service.c_str(), &hints, &found);
    if (r != 0)
        throw ClientError("cannot find the server " + h + ": " + gai_strerror(r), exitConnection);
    int error = 0;
    // Tries the addresses in the resolver's order until one connects. The timeout applies to each
    // address, so three silent ones at 5 seconds take up to 15. If all fail, error holds the
    // reason of the last.
    for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = connectWithin(a, timeoutSeconds * 1000);
        if (fd < 0)
            error = errno;
        else
            isLoopback = addressIsLoopback(a->ai_addr);
    }
    freeaddrinfo(found);
    if (fd < 0) {
        if (interrupt::requested())
            throw ClientError("interrupted", exitInterrupted);
        throw ClientError("cannot connect to " + address() + ": " + strerror(error),
                          exitConnection);
    }
    // Small writes go out at once instead of waiting for earlier data to be acknowledged.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A server machine that vanishes during a long job is noticed within about a minute.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // 30 seconds of silence, then 3 probes 10 seconds apart: 30 + 3 * 10 = 60 seconds.
    int idle = 30, interval = 10, probes = 3;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    // A server that stops taking data is an error, not a hang.
    timeval limit{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Replaces the limit of 120 seconds set by the constructor; 0 means no limit. When it runs out,
// write and sendFile see EAGAIN and throw.
void Connection::setSendTimeout(int seconds) {
    timeval limit{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// The TLS closing message needs the socket, so the descriptor is closed last. SSL_CTX_free accepts
// null, as on a plain connection.
Connection::~Connection() {
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
    if (fd >= 0)
        close(fd);
}

std::string Connection::address() const {
    // Only an IPv6 address has a colon in the host; the brackets keep it apart from the port, as
    // in "[::1]:8080".
    std::string h = serverHost.find(':') != std::string::npos ? "[" + serverHost + "]" : serverHost;
    return h + ":" + std::to_string(serverPort);
}

void Connection::startTls() {
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        throw ClientError("cannot set up TLS", exitConnection);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The certificate is self-signed as a rule; it is pinned by its fingerprint instead.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, serverHost.c_str());
    // Bounds the handshake with a server that went silent.
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (SSL_connect(ssl) != 1) {
        char text[256] = {};
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        // With ssl back at null the destructor does not attempt a shutdown on a failed session;
        // ctx stays for it to free.
        SSL_free(ssl);
        ssl = nullptr;
        throw ClientError("the TLS handshake with " + address() + " failed" +
                              (text[0] != '\0' ? std::string(": ") + text : std::string()),
                          exitConnection);
    }
    // Zero removes the limit again, so that it covers the handshake only and a long silence during
    // a job is not taken for an error.
    timeval none{0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
}

// SHA-256 of the server's certificate as upper-case hex pairs joined by colons, 95 characters for
// 32 bytes. Empty without TLS or without a certificate.
std::string Connection::fingerprint() const {
    if (ssl == nullptr)
        return "";
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer == nullptr)
        return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    X509_digest(peer, EVP_sha256(), digest, &length);
    X509_free(peer);
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        if (i > 0)
            text += ':';
        // The high half of the byte comes first: 0xA7 gives index 10, "A", then index 7, "7".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

void Connection::write(const std::string& bytes) {
    write(bytes.data(), bytes.size());
}

// Loops because one call may take only part of the data; it returns only when all of it has been
// accepted.
void Connection::write(const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n;
        if (ssl != nullptr) {
            // SSL_write takes an int length, so each call is limited to 1 MiB.
            int r = SSL_write(ssl, bytes + done,
                              static_cast<int>(std::min<size_t>(size - done, 1 << 20)));
            n = r > 0 ? r : -1;
            if (r <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_SYSCALL && errno == EINTR)
                errno = EINTR;
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the program.
            n = send(fd, bytes + done, size - done, MSG_NOSIGNAL);
        }
        if (n < 0 && errno == EINTR) {
            if (interrupt::requested())
                throw ClientError("interrupted", exitInterrupted);
            continue;
        }
        if (n <= 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                throw ClientError("the server at " + address() + " stopped taking data",
                                  exitConnection);
            throw lost(address());
        }
        done += static_cast<size_t>(n);
    }
}

// Sends size bytes of the file from offset. The callback gets the running total, not the size of
// the last piece. Both loops share done, so the second can carry on where the first gave up.
void Connection::sendFile(int file, off_t offset, off_t size, void (*sent)(void*, off_t),
                          void* context) {
    off_t done = 0;
    if (ssl == nullptr) {
        // Plain: the kernel moves the bytes from the page cache to the socket.
        while (done < size) {
            if (interrupt::requested())
                throw ClientError("interrupted", exitInterrupted);
            // sendfile advances this copy and leaves the file's own position alone, as pread does
            // below.
            off_t position = offset + done;
            // Pieces of at most 8 MiB let progress and interrupts be handled between calls.
            size_t piece = static_cast<size_t>(std::min<off_t>(size - done, 8 << 20));
            ssize_t n = ::sendfile(fd, file, &position, piece);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EINVAL || errno == ENOSYS))
                break; // not a file sendfile can read: copy below
            if (n < 0) {
                if (errno == EAGAIN)
                    throw ClientError("the server at " + address() + " stopped taking data",
                                      exitConnection);
                throw lost(address());
            }
            if (n == 0)
                throw ClientError("a file being uploaded got shorter", 1);
            done += n;
            if (sent != nullptr)
                sent(context, done);
        }
    }
    std::vector<char> buffer(1 << 18);
    // Used for TLS, where the bytes must pass through OpenSSL in user space, and for files that
    // sendfile refuses.
    while (done < size) {
        size_t piece =
            static_cast<size_t>(std::min<off_t>(size - done, static_cast<off_t>(buffer.size())));
        ssize_t n = pread(file, buffer.data(), piece, offset + done);
        if (n < 0 && errno == EINTR) {
            if (interrupt::requested())
                throw ClientError("interrupted", exitInterrupted);
            continue;
        }
        if (n <= 0)
            throw ClientError("a file being uploaded got shorter", 1);
        write(buffer.data(), static_cast<size_t>(n));
        done += n;
        if (sent != nullptr)
            sent(context, done);
    }
}

// Waits for incoming data, a timeout or, if asked, an interrupt press beyond the pressesSeen the
// caller has handled. It does not look at buffered, so bytes already there do not count as ready.
Connection::Wait Connection::waitSocket(int timeoutMs, bool watchInterrupt, int pressesSeen) {
    // OpenSSL may hold decrypted bytes that have already left the socket; poll would not report
    // them and could sleep although data is there.
    if (ssl != nullptr && SSL_pending(ssl) > 0)
        return Wait::ready;
    pollfd p[2] = {{fd, POLLIN, 0}, {interrupt::fd(), POLLIN, 0}};
    int count = watchInterrupt && interrupt::fd() >= 0 ? 2 : 1;
    for (;;) {
        if (watchInterrupt && interrupt::count() > pressesSeen)
            return Wait::interrupted;
        // Presses already dealt with leave the pipe readable: empty it, so that the
        // wait sleeps until the next one.
        if (count == 2)
            interrupt::drain();
        int r = poll(p, static_cast<nfds_t>(count), timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return Wait::timeout;
        if (r < 0 || (p[0].revents != 0))
            return Wait::ready; // readable, or an error the next read reports
        if (count == 2 && p[1].revents != 0)
            return Wait::interrupted;
    }
}

// Returns at least one byte or -1; an orderly close and an error are not told apart.
ssize_t Connection::receive(char* buffer, size_t size) {
    for (;;) {
        if (ssl != nullptr) {
            int r = SSL_read(ssl, buffer, static_cast<int>(size));
            if (r > 0)
                return r;
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_SYSCALL && errno == EINTR)
                continue;
            if (e == SSL_ERROR_WANT_READ)
                continue;
            return -1;
        }
        ssize_t n = recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n > 0 ? n : -1;
    }
}

bool Connection::fill(int timeoutMs) {
    // Drops the consumed front only when everything is used or more than 64 KiB of it has piled
    // up, which saves moving the rest after each short line.
    if (bufferedPos > 0 && (bufferedPos == buffered.size() || bufferedPos > (1 << 16))) {
        buffered.erase(0, bufferedPos);
        bufferedPos = 0;
    }
    if (waitSocket(timeoutMs, false, 0) == Wait::timeout)
        throw ClientError("the server at " + address() + " did not answer within " +
                              std::to_string(timeoutMs / 1000) + " seconds",
                          exitConnection);
    char chunk[16384];
    ssize_t n = receive(chunk, sizeof chunk);
    if (n <= 0)
        return false;
    buffered.append(chunk, static_cast<size_t>(n));
    return true;
}

// Strips the line end, "\n" or "\r\n". Returns false if the stream ends first, with the partial
// line left in buffered. The timeout applies to each wait for data, not to the whole line.
bool Connection::readLine(std::string& line, int timeoutMs) {
    for (;;) {
        size_t nl = buffered.find('\n', bufferedPos);
        if (nl != std::string::npos) {
            line.assign(buffered, bufferedPos, nl - bufferedPos);
            bufferedPos = nl + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        // A line longer than any the server writes is garbage.
        if (buffered.size() - bufferedPos > (1 << 16))
            throw ClientError("the server at " + address() + " sent garbage", exitConnection);
        if (!fill(timeoutMs))
            return false;
    }
}

// Takes what is buffered first: with 300 bytes there and 1000 wanted, it copies 300 and calls fill
// for the rest. An early end of the stream throws, so out is complete on return.
void Connection::readExact(char* out, size_t size, int timeoutMs) {
    size_t done = 0;
    while (done < size) {
        if (bufferedPos == buffered.size() && !fill(timeoutMs))
            throw lost(address());
        size_t take = std::min(size - done, buffered.size() - bufferedPos);
        memcpy(out + done, buffered.data() + bufferedPos, take);
        bufferedPos += take;
        done += take;
    }
}

// For data whose end is marked by the server closing the connection. More than 64 MiB is refused
// to bound the memory used.
std::string Connection::readRest(int timeoutMs) {
    std::string rest;
    for (;;) {
        rest.append(buffered, bufferedPos, std::string::npos);
        buffered.clear();
        bufferedPos = 0;
        if (rest.size() > (64 << 20))
            throw ClientError("the server at " + address() + " sent garbage", exitConnection);
        if (!fill(timeoutMs))
            return rest;
    }
}
