#include "web/StatusServer.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/ServerSocket.h"
#include "foundation/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

#include <arpa/inet.h>
#include <ctime>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

String* StatusServer::location(const char* host, int socketFd) {
    std::string name = host != nullptr ? host : "";
    if (name.empty()) {
        // An HTTP/1.0 request may lack the Host header; the address it reached works too.
        sockaddr_in address{};
        socklen_t length = sizeof address;
        char text[INET_ADDRSTRLEN] = "localhost";
        if (getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET)
            inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        name = text;
    }
    unsigned port = static_cast<uint16_t>(theConfig.getActiveInt("portNo"));
    return new String(("http://" + name + ":" + std::to_string(port) + "/status.html").c_str());
}

void StatusServer::run() {
    theLog.logCategory("StatusServer", "started");
    std::unique_ptr<ServerSocket> listener;
    try {
        listener = std::make_unique<ServerSocket>(port);
    } catch (Exception* e) {
        // Without its port the thread has nothing to do; the main port keeps working.
        std::unique_ptr<Exception> guard(e);
        theLog.log(1, emptyString.append("StatusServer: ")->append(e->getMessage()));
        return;
    }
    for (int n = 1;; n++) {
        std::unique_ptr<Socket> socket;
        try {
            socket.reset(listener->accept());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog.logCategory("StatusServer", "Exception: %s", e->getMessage().cString());
            // A listening socket that fails for good must not turn this into a busy loop.
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
            continue;
        }
        try {
            theLog.logCategory("StatusServer", "Status-Request %d accepted", n);
            // One thread serves the port: a peer that sends nothing (or reads nothing)
            // must not hold it up for longer than a few seconds.
            timeval limit{ioTimeoutMillis / 1000, 0};
            setsockopt(socket->getFd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            PrintWriter out(socket->getFd(), ioTimeoutMillis);
            HTTPRequest request(socket->getInputStream(), ioTimeoutMillis);
            std::unique_ptr<String> url(location(request.getHost().cString(), socket->getFd()));
            HTTPResponse response;
            response.moved(url->cString());
            response.send(out);
            out.flush();
            socket.reset();
            theLog.logCategory("StatusServer", "Status-Request %d terminated", n);
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog.logCategory("StatusServer", "Exception: %s", e->getMessage().cString());
            // Nothing was answered: the connection is closed at once, without waiting
            // for the peer to finish.
            if (socket != nullptr)
                close(socket->releaseFd());
        }
    }
}
