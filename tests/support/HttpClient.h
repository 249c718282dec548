#pragma once

#include <string>

// Sends one raw HTTP request and returns everything the server answered
// until it closed the connection.
// With `closeWrite` the client shuts its sending side after the request, so the
// server sees the end of input there.
std::string httpExchange(int port, const std::string& request, bool closeWrite = false);

struct HttpResponse {
    int status = 0;
    std::string head; // status line and header lines
    std::string body;
};
HttpResponse httpRequest(int port, const std::string& request, bool closeWrite = false);
// An answer as httpExchange returns it, split into status, head and body.
HttpResponse parseHttpResponse(const std::string& answer);
// A header line's value ("" when absent); the name is compared exactly.
std::string headerValue(const HttpResponse& response, const std::string& name);
