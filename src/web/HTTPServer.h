#pragma once

class Socket;
class HTTPRequest;
class HTTPResponse;

// Serves the one request of a connection whose peer sent first. A request line
// with the pseudo-method "QVBP" turns the connection into a command session.
class HTTPServer {
public:
    explicit HTTPServer(Socket* socket) : socket(socket) {}
    void run();

private:
    void logAccess(const HTTPRequest& request, const HTTPResponse& response);

    Socket* socket;
};
