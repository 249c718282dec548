#pragma once

#include <string>

// Sends one raw HTTP request and returns everything the server answered
// until it closed the connection.
std::string httpExchange(int port, const std::string& request);

struct HttpResponse {
    int status = 0;
    std::string head; // status line and header lines
    std::string body;
};
HttpResponse httpRequest(int port, const std::string& request);
