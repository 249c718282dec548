// The browser client's door to a command session: an HTTP/1.1 upgrade to a WebSocket
// on the port's own path, after which the connection carries the session's lines and
// upload bytes in frames, under the same rules as a "QVBP" connection.
#include "web/HTTPServer.h"

#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "protocol/ServerPro.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/WebSocket.h"
#include "web/WebSocketFrames.h"

#include <cctype>
#include <string>
#include <strings.h>
#include <vector>

namespace {
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True when the comma-separated list holds the token (letter case ignored).
bool hasToken(const std::string& list, const char* token) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? comma : comma - start);
        if (strcasecmp(item.c_str(), token) == 0)
            return true;
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return false;
}
} // namespace

bool HTTPServer::isWebSocketRequest(const HTTPRequest& request) {
    return request.getMethod().equalsIgnoreCase("GET") && request.getURI().equals(webSocketPath) &&
           !request.upgradeHeader("Upgrade").empty();
}

const char* HTTPServer::webSocketRefusal(const HTTPRequest& request, int& code) {
    code = 400;
    if (!request.getProtocol().equals("HTTP/1.1"))
        return "the upgrade needs HTTP/1.1";
    if (!hasToken(request.upgradeHeader("Upgrade"), "websocket"))
        return "no WebSocket upgrade";
    if (!hasToken(request.upgradeHeader("Connection"), "Upgrade"))
        return "no Connection: Upgrade";
    std::string host = request.upgradeHeader("Host");
    if (host.empty())
        return "no Host";
    if (!websocket::validKey(request.upgradeHeader("Sec-WebSocket-Key")))
        return "bad Sec-WebSocket-Key";
    if (request.upgradeHeader("Sec-WebSocket-Version") != "13") {
        code = 426;
        return "WebSocket version 13 only";
    }
    // A page of another site must not drive a session with the visitor's browser: only
    // this server's own pages (the origin names the host the browser asked) may.
    // Programs that send no Origin are not pages of any site.
    std::string origin = lower(request.upgradeHeader("Origin"));
    if (!origin.empty() && origin != "http://" + lower(host) &&
        origin != "https://" + lower(host)) {
        code = 403;
        return "the page is not from this server";
    }
    return nullptr;
}

void HTTPServer::webSocketSession(HTTPRequest& request) {
    int code = 0;
    const char* refusal = webSocketRefusal(request, code);
    HTTPResponse logged;
    if (refusal != nullptr) {
        const char* status = code == 403   ? "403 Forbidden"
                             : code == 426 ? "426 Upgrade Required"
                                           : "400 Bad Request";
        std::string body = std::string(refusal) + "\n";
        std::string answer = std::string("HTTP/1.1 ") + status + "\r\n" +
                             "Server: QVBserver/" QVB_VERSION "\r\n" + "Connection: close\r\n" +
                             (code == 426 ? "Sec-WebSocket-Version: 13\r\n" : "") +
                             "Content-Type: text/plain\r\n" +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        socket->write(answer.data(), static_cast<int>(answer.size()));
        theLog.log(2, emptyString.append("WebSocket refused: ")->append(refusal));
        logged.setStatus(code);
        logged.setBytesSent(static_cast<long long>(body.size()));
        logAccess(request, logged);
        return;
    }
    std::string accept = websocket::acceptValue(request.upgradeHeader("Sec-WebSocket-Key"));
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\n"
                         "Upgrade: websocket\r\n"
                         "Connection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         accept + "\r\nServer: QVBserver/" QVB_VERSION "\r\n\r\n";
    if (socket->write(answer.data(), static_cast<int>(answer.size())) !=
        static_cast<int>(answer.size()))
        return;
    logged.setStatus(101);
    logAccess(request, logged);
    // The request's time limit ends with the handshake; the session's idle limit follows.
    socket->getInputStream()->setDeadline(0);
    WebSocket frames(socket);
    ServerPro session(&frames);
    session.run();
}
