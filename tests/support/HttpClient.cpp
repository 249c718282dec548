/*
 * Sends a raw request to a local port, collects the answer until the server closes, and cuts it
 * into status, head and body. httpRequest joins the two steps, and headerValue then searches the
 * stored head.
 */
#include "HttpClient.h"

#include "LineClient.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

std::string httpExchange(int port, const std::string& request, bool closeWrite) {
    int fd = LineClient::connectTo(port);
    if (fd < 0)
        throw std::runtime_error("cannot connect");
    size_t done = 0;
    while (done < request.size()) {
        ssize_t n = send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        // A failed send only ends the sending; an answer already given can still be read.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (closeWrite)
        shutdown(fd, SHUT_WR);
    std::string answer;
    char chunk[4096];
    while (true) {
        // The 30 seconds limit each silence, not the whole exchange; what arrived before is
        // returned.
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 30000);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        answer.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

HttpResponse httpRequest(int port, const std::string& request, bool closeWrite) {
    return parseHttpResponse(httpExchange(port, request, closeWrite));
}

HttpResponse parseHttpResponse(const std::string& answer) {
    HttpResponse response;
    size_t end = answer.find("\r\n\r\n");
    response.head = answer.substr(0, end);
    if (end != std::string::npos)
        response.body = answer.substr(end + 4);
    // "HTTP/1.0 404 Not Found" gives 404; other versions leave 0.
    if (answer.rfind("HTTP/1.0 ", 0) == 0)
        response.status = std::stoi(answer.substr(9, 3));
    return response;
}

std::string headerValue(const HttpResponse& response, const std::string& name) {
    // The leading line break ties the match to a line start.
    std::string key = "\r\n" + name + ": ";
    size_t at = response.head.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    // On the last header find gives npos, and substr runs to the end.
    return response.head.substr(at, response.head.find("\r\n", at) - at);
}
