#include "daemon/QVBserver.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/SSLSocket.h"
#include "foundation/Socket.h"
#include "protocol/ServerPro.h"
#include "web/HTTPServer.h"

#include <algorithm>
#include <cxxabi.h>
#include <exception>
#include <malloc.h>
#include <memory>
#include <new>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// The most connection threads alive at once since memory was last given back.
std::atomic<int> peakSinceTrim{0};

// Every connection thread allocates from a malloc arena; after many clients came and
// went the arenas keep what they freed. Whenever the connections have halved since the
// last time (and by more than a few), the freed memory goes back to the system: a
// handful of trims when a crowd leaves, none while the number holds steady.
void returnFreedMemory(int live) {
    int peak = peakSinceTrim.load();
    if (live > peak / 2 || peak - live < 32)
        return;
    if (peakSinceTrim.compare_exchange_strong(peak, live))
        malloc_trim(0);
}

} // namespace

QVBserver::QVBserver(Socket* socket) : socket(socket) {
    int now = ++live;
    int peak = peakSinceTrim.load();
    while (now > peak && !peakSinceTrim.compare_exchange_weak(peak, now)) {
    }
    undecided++;
}

QVBserver::~QVBserver() {
    leaveUndecided();
    leaveBrowsers();
    // The socket's destructor performs the orderly close.
    delete socket;
    returnFreedMemory(--live);
}

void QVBserver::leaveUndecided() {
    if (countedUndecided) {
        countedUndecided = false;
        undecided--;
    }
}

void QVBserver::leaveBrowsers() {
    if (countedBrowser) {
        countedBrowser = false;
        browsers--;
    }
}

int QVBserver::poolLimit() {
    return std::max(64, 4 * theConfig.getActiveInt("maxOpenConnections"));
}

std::string QVBserver::busyAnswer() {
    static const std::string body = "<html>\n<head><title>Service Unavailable</title></head>\n"
                                    "<body><h1>Error 503: Service Unavailable</h1>"
                                    "<p>Too many connections at once; try again.</p></body>\n"
                                    "</html>\n";
    return "HTTP/1.0 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 1\r\n"
           "Content-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool QVBserver::opensWithTlsHandshake() const {
    // A TLS record of the handshake type (22) with a major version 3 comes first.
    unsigned char head[2];
    ssize_t n = recv(socket->getFd(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(sizeof head) && head[0] == 22 && head[1] == 3;
}

bool QVBserver::entersCommandSession() const {
    char head[4];
    ssize_t n = recv(socket->getFd(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(sizeof head) && strncasecmp(head, "QVBP", 4) == 0;
}

void QVBserver::closeAtOnce() {
    int fd = socket->releaseFd();
    if (fd >= 0)
        close(fd);
}

void QVBserver::serveBrowser(Socket* peer) {
    // The whole request must come within the limit; a command session entered through
    // "QVBP" or the WebSocket lifts it again.
    peer->getInputStream()->setDeadline(requestMilliseconds);
    HTTPServer http(peer);
    bool session = false;
    http.setSessionStart([this, &session] {
        session = true;
        leaveBrowsers();
    });
    http.run();
    // Answered: the connection is no browser's place any more, and its close does not
    // wait long for the peer.
    leaveBrowsers();
    if (!session)
        peer->setCloseBudgetMillis(answeredCloseMillis);
}

void QVBserver::run() {
    try {
        int sniffMilliseconds = std::max(0, theConfig.getActiveInt("sniffMilliseconds"));
        if (socket->getInputStream()->waitForInput(sniffMilliseconds)) {
            leaveUndecided();
            // A browser asking for https opens with a TLS handshake; the port offers
            // it whenever it offers SSL to the command protocol.
            bool secure = opensWithTlsHandshake() && theConfig.getActiveBoolean("SSL");
            // A client entering with "QVBP" or "QVBPS" is no browser: a pool full of
            // half-sent requests must not keep clients out.
            countedBrowser = secure || !entersCommandSession();
            if (countedBrowser && ++browsers > poolLimit()) {
                theLog.log(1, secure ? "QVBserver: too many browser connections, TLS refused"
                                     : "QVBserver: too many browser connections, answered 503");
                if (!secure) {
                    std::string answer = busyAnswer();
                    socket->write(answer.data(), static_cast<int>(answer.size()));
                }
                socket->setCloseBudgetMillis(answeredCloseMillis);
            } else if (secure) {
                // A peer that stops reading must not hold a write inside OpenSSL for
                // longer than the writers' own time-out.
                struct timeval limit = {PrintWriter::defaultTimeoutMillis / 1000, 0};
                setsockopt(socket->getFd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                SSLSocket tls(socket, HTTPServer::certificateFile().c_str());
                theLog.log(3, "HTTPS: SSL_accept OK");
                serveBrowser(&tls);
            } else {
                serveBrowser(socket);
            }
        } else {
            leaveUndecided();
            ServerPro session(socket);
            session.run();
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog.log(1, emptyString.append("Exception: ")->append(e->getMessage()));
    } catch (const char* text) {
        theLog.log(1, emptyString.append("Catched: ")->append(text));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        // Only this connection ends; the daemon goes on.
        theLog.log(1, "Exception: out of memory, the connection ends");
    } catch (const std::exception& e) {
        theLog.log(1, emptyString.append("Exception: ")->append(e.what()));
    } catch (...) {
        theLog.log(1, "Exception: unknown, the connection ends");
    }
    theLog.logCategory("threads", "%s", "terminated");
}
