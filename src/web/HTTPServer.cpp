/*
 * Takes the one request of a connection and decides who answers it. run() has the head parsed and
 * branches on the method: web methods lead to a page, a status text, an editor post, a program run
 * or a browser session, while two pseudo-methods hand the socket to a command session, one of them
 * after a switch to SSL. Pages are built into a response while locks are held and sent once these
 * are released. The handlers share the socket and the request, whose URI the page rules may
 * replace before the answer is built.
 */
#include "web/HTTPServer.h"
#include "web/WebFiles.h"

#include "config/Config.h"
#include "config/ServerStateLock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "foundation/PrintWriter.h"
#include "foundation/SSLSocket.h"
#include "foundation/Socket.h"
#include "protocol/ServerPro.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/MachineStatus.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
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
                // A byte other than LF already belongs to what follows and is put back; at the end
                // of input (a negative value) there is nothing to put back.
                int next = in->read();
                if (next >= 0 && next != '\n')
                    in->unread();
            }
            return;
        }
    }
}

// With SSL switched off the client is told so and still gets a session, over the plain socket. In
// that case the rest of the request line is not dropped here but left to the session.
void runSecureSession(Socket* socket) {
    if (!theConfig.getActiveBoolean("SSL")) {
        writeText(socket, "SSL: not available\n");
        ServerPro session(socket);
        session.run();
        return;
    }
    theLog.log(3, "Switching to SSL...");
    std::string certificate = HTTPServer::certificateFile();
    bool givenCertificate = !certificate.empty();
    discardRestOfLine(socket->getInputStream());
    writeText(socket, givenCertificate ? "SSL: JRE\n" : "SSL: internal\n");
    // Declared before the session, so it is destroyed after it; the session uses this object until
    // its end.
    std::unique_ptr<SSLSocket> secure(new SSLSocket(socket, certificate.c_str()));
    theLog.log(3, givenCertificate ? "JRE SSL_accept OK" : "SSL_accept OK");
    ServerPro session(secure.get());
    session.run();
}
} // namespace

// Tests only that the file exists, not that it can be read or holds a usable key.
std::string HTTPServer::certificateFile() {
    std::string certificate = joinPath(theConfig.configDir.cString(), "ssl.pem");
    return access(certificate.c_str(), F_OK) == 0 ? certificate : "";
}

void HTTPServer::run() {
    theLog.log(6, emptyString.append("HTTPServer::run() start ")->append(socket->getFd()));
    PrintWriter out(socket);
    std::unique_ptr<HTTPRequest> request(new HTTPRequest(socket->getInputStream()));
    const String& method = request->getMethod();
    if (request->isWebMethod()) {
        const String& uri = request->getURI();
        theLog.log(6, emptyString.append(&socket->peerName())
                          ->append(" <")
                          ->append(&method)
                          ->append("> <")
                          ->append(&uri)
                          ->append("> <")
                          ->append(&request->getProtocol())
                          ->append(">"));
        // Checked before any handler turns the URI into a path. The test is for two dots anywhere,
        // so "/a..b.html" gets a 404 as well as "/../x".
        if (uri.indexOf("..") >= 0 || !uri.startsWith("/")) {
            answerError(*request, out, 404);
        } else if (isWebSocketRequest(*request)) {
            startingSession();
            webSocketSession(*request);
        } else if (!method.equalsIgnoreCase("POST") && MachineStatus::handles(uri.cString())) {
            machineStatus(*request, out);
        } else if (!method.equalsIgnoreCase("POST")) {
            if (uri.endsWith(".html")) {
                // Ends with this block: the editor lock further down must be taken with no other
                // lock held.
                ServerStateLock::Reader reading;
                clientPageRules(*request);
            }
            try {
                HTTPResponse response;
                {
                    // Editor pages read the editor values, which a post rewrites in place.
                    std::unique_lock<std::mutex> editing(editorLock(), std::defer_lock);
                    // Only editor pages wait for a running post; for the others the mutex stays
                    // untaken. The order is editor lock first, state lock second. The URI is asked
                    // for again because clientPageRules may have replaced it.
                    if (request->getURI().startsWith("/config/"))
                        editing.lock();
                    ServerStateLock::Reader reading;
                    answer(*request, response, false, false);
                }
                // Outside the locked block, so that a slow client does not keep the locks while it
                // receives the answer.
                sendAnswer(*request, response, out);
                theLog.log(6, "HTTPServer::run() OK");
            } catch (Exception* e) {
                // Exceptions are thrown as pointers here, so the handler owns the object and must
                // delete it.
                std::unique_ptr<Exception> guard(e);
                theLog.log(4, emptyString.append("HTTPServer::serve: ")->append(e->getMessage()));
                answerError(*request, out, 404);
            }
        } else if (uri.startsWith("/config/")) {
            editorPost(*request, out);
        } else if (uri.startsWith("/cgi-bin/")) {
            programRun(*request, out);
        } else {
            answerError(*request, out, 501);
        }
    } else if (method.equalsIgnoreCase("QVBP")) {
        startingSession();
        ServerPro session(socket);
        session.run();
    } else if (method.equalsIgnoreCase("QVBPS") && socket->writesDescriptor()) {
        // (A connection that is SSL already is not switched a second time.)
        startingSession();
        runSecureSession(socket);
    } else {
        // Unknown methods end here, and so does "QVBPS" on a connection that is SSL already.
        answerError(*request, out, 501);
    }
    // The references method and uri came from the request and must not be used from here on.
    request.reset();
    theLog.log(6, "HTTPServer::run() end");
    out.flush();
}

void HTTPServer::machineStatus(const HTTPRequest& request, PrintWriter& out) {
    std::string type;
    std::string text;
    {
        // Covers only the building of the text, which is a complete copy by the time it is sent.
        ServerStateLock::Reader reading;
        text = MachineStatus::body(request.getURI().cString(), type);
    }
    HTTPResponse response;
    response.setBody(text.c_str(), type.c_str());
    // HEAD gets the header alone, as for the pages.
    sendAnswer(request, response, out);
}

void HTTPServer::answerError(const HTTPRequest& request, PrintWriter& out, int code) {
    HTTPResponse response;
    response.setError(code);
    response.send(out);
    // Logged after the send, because the log line reports the response's byte count.
    logAccess(request, response);
}

// Replaces the URI of a client page whose files are not installed. The last rule wins: the
// Netscape page may first become swing.html and then still info.html when the plugin's marker or
// jar is missing.
void HTTPServer::clientPageRules(HTTPRequest& request) {
    std::string dir = theConfig.getDirectory("httpDir").cString();
    const String& uri = request.getURI();
    bool netscape = uri.equals("/Pellandrimox/4netscape.html") &&
                    !pathExists(dir + "/Pellandrimox/4netscape/swing.jar");
    if (netscape)
        request.setURI("/Pellandrimox/4netscape/swing.html");
    // The flag is tested first because uri refers into the request and may no longer show the page
    // that was asked for after setURI.
    if (!netscape && !uri.endsWith("/4MJR.html") && !uri.endsWith("/4pluginIE.html") &&
        !uri.endsWith("/4pluginRSA.html"))
        return;
    // The expected version without a trailing letter; the marker may carry any letter.
    std::string version = clientVersion;
    // One letter at most is cut: "1.2c" gives "1.2", and "version-1.2" is then looked for,
    // followed by "version-1.2a" up to "version-1.2z".
    if (!version.empty() && version.back() >= 'a' && version.back() <= 'z')
        version.pop_back();
    // The doubled slash is harmless, since the file system treats it as one.
    std::string marker = dir + "/" + "/Pellandrimox/4pluginRSA/version-" + version;
    bool found = pathExists(marker);
    for (char letter = 'a'; !found && letter <= 'z'; letter++)
        found = pathExists(marker + letter);
    if (!found || !pathExists(dir + "/Pellandrimox/4pluginRSA/Pellandrimox.jar"))
        request.setURI("/Pellandrimox/4pluginRSA/info.html");
}

bool HTTPServer::readBody(const HTTPRequest& request, std::string& body) {
    int length = request.getContentLength();
    // A body of exactly 1048576 bytes is still accepted.
    if (length > maxPostBody) {
        theLog.log(2, emptyString.append("POST body refused: Content-Length ")->append(length));
        return false;
    }
    InputStream* in = socket->getInputStream();
    body.clear();
    // Must stay behind the size check: the length is the client's own number, and the check limits
    // what it can make the server allocate.
    body.reserve(static_cast<size_t>(length));
    char piece[4096];
    // The waiting time starts anew for each piece, so a slow but steady client is not cut off. A
    // length of 0 skips the loop and succeeds with an empty body.
    while (static_cast<int>(body.size()) < length) {
        // A client that sends less than it announced is not waited for without end.
        if (!in->waitForInput(bodyWaitMillis))
            return false;
        // Never asks for more than the body still lacks, so bytes behind it stay in the stream. A
        // body of 10000 bytes that arrives without delay takes pieces of 4096, 4096 and 1808.
        int want = std::min(static_cast<int>(sizeof piece), length - static_cast<int>(body.size()));
        int n = in->read(piece, want);
        if (n <= 0)
            return false;
        body.append(piece, static_cast<size_t>(n));
    }
    return true;
}

void HTTPServer::logAccess(const HTTPRequest& request, const HTTPResponse& response) {
    time_t now = time(nullptr);
    struct tm local;
    // Fills the caller's own struct; plain localtime would share one buffer between all threads.
    localtime_r(&now, &local);
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as "2024-01".
    snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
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
