#pragma once

#include "foundation/String.h"

class PrintWriter;

// One HTTP/1.0 answer: status line, the fixed header lines and a text body.
class HTTPResponse {
public:
    HTTPResponse() = default;

    void setStatus(int code);
    void setBody(const char* text, const char* type);
    // Status and the error page of that status as the body.
    void setError(int code);
    void send(PrintWriter& out);

    int getStatus() const { return status; }
    int getBytesSent() const { return bytesSent; }
    static String* errorPage(int code, const char* text);

private:
    int status = 200;
    String statusText{"OK"};
    String lengthLine;
    String typeLine;
    String body;
    int bytesSent = 0;
};
