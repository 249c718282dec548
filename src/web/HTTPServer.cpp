#include "web/HTTPServer.h"

#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/Socket.h"
#include "protocol/ServerPro.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

#include <cstdio>
#include <ctime>

void HTTPServer::run() {
    theLog.log(6, emptyString.append("HTTPServer::run() start ")->append(socket->getFd()));
    PrintWriter out(socket->getFd());
    HTTPRequest request(socket->getInputStream());
    const String& method = request.getMethod();
    if (method.equalsIgnoreCase("QVBP")) {
        ServerPro session(socket);
        session.run();
    } else {
        // The web pages and the SSL entry are not served by this build yet.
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
