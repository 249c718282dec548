#include "web/HTTPServer.h"

#include "config/Config.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/SSLSocket.h"
#include "foundation/Socket.h"
#include "protocol/ServerPro.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

namespace {
void writeText(Socket* socket, const char* text) {
    socket->write(text, static_cast<int>(strlen(text)));
}

// The request parser stops after the method word, so the rest of the "QVBPS" line
// (normally CR LF) is still in the plain stream or on its way. The handshake reads the
// descriptor itself and must not get these plain bytes: the whole line is read and
// dropped here, before the "SSL: " line goes out. The client sends its ClientHello only
// after reading that line, so nothing of the handshake can be among them.
void discardRestOfLine(InputStream* in) {
    for (;;) {
        int c = in->read();
        if (c < 0 || c == '\n')
            return;
        if (c == '\r') {
            // The LF of a CR LF may still be on its way.
            if (in->waitForInput(1000)) {
                int next = in->read();
                if (next >= 0 && next != '\n')
                    in->unread();
            }
            return;
        }
    }
}

void runSecureSession(Socket* socket) {
    if (!theConfig.getActiveBoolean("SSL")) {
        writeText(socket, "SSL: not available\n");
        ServerPro session(socket);
        session.run();
        return;
    }
    theLog.log(3, "Switching to SSL...");
    String dir = stripTrailingSlashes(theConfig.configDir.cString());
    String certificate(
        emptyString.append(dir.equals("/") ? "" : dir.cString())->append("/ssl.pem"));
    bool givenCertificate = access(certificate.cString(), F_OK) == 0;
    discardRestOfLine(socket->getInputStream());
    writeText(socket, givenCertificate ? "SSL: JRE\n" : "SSL: internal\n");
    std::unique_ptr<SSLSocket> secure(
        new SSLSocket(socket, givenCertificate ? certificate.cString() : ""));
    theLog.log(3, givenCertificate ? "JRE SSL_accept OK" : "SSL_accept OK");
    ServerPro session(secure.get());
    session.run();
}
} // namespace

void HTTPServer::run() {
    theLog.log(6, emptyString.append("HTTPServer::run() start ")->append(socket->getFd()));
    PrintWriter out(socket->getFd());
    HTTPRequest request(socket->getInputStream());
    const String& method = request.getMethod();
    if (method.equalsIgnoreCase("QVBP")) {
        ServerPro session(socket);
        session.run();
    } else if (method.equalsIgnoreCase("QVBPS")) {
        runSecureSession(socket);
    } else {
        // The web pages are not served by this build yet.
        HTTPResponse response;
        response.setError(501);
        response.send(out);
        logAccess(request, response);
    }
    theLog.log(6, "HTTPServer::run() end");
    out.flush();
}

void HTTPServer::logAccess(const HTTPRequest& request, const HTTPResponse& response) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[64];
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    theLog.log(1, emptyString.append(&socket->peerName())
                      ->append(" - - [")
                      ->append(stamp)
                      ->append("] \"")
                      ->append(&request.getMethod())
                      ->append(" ")
                      ->append(&request.getURI())
                      ->append(" ")
                      ->append(&request.getProtocol())
                      ->append("\" ")
                      ->append(response.getStatus())
                      ->append(" ")
                      ->append(response.getBytesSent()));
}
