#pragma once

#include "foundation/String.h"

#include <cstdio>
#include <ctime>

class PrintWriter;
class StringBuffer;

// One HTTP/1.0 answer: status line, the fixed header lines, a text body and
// optionally a file whose content follows the text body.
class HTTPResponse {
public:
    HTTPResponse() = default;
    HTTPResponse(const HTTPResponse&) = delete;
    HTTPResponse& operator=(const HTTPResponse&) = delete;
    ~HTTPResponse();

    // Known codes (200, 301, 304, 404, 501) bring their text; any other code keeps the text.
    void setStatus(int code);
    void setLocation(const char* url);
    void setBody(const char* text, const char* type);
    void setBody(const StringBuffer& text, const char* type);
    // The file as the body, or 304 when it has not changed since `ifModifiedSince`
    // (0: the client has no copy). Throws "Cannot open " + path.
    void setFile(const char* path, time_t ifModifiedSince);
    // Status and the error page of that status as the body.
    void setError(int code);
    // Ready-made answers.
    void notFound() { setError(404); }
    void notImplemented() { setError(501); }
    void moved(const char* url);

    void send(PrintWriter& out);
    void sendHeader(PrintWriter& out);

    int getStatus() const { return status; }
    const String& getStatusText() const { return statusText; }
    long long getBytesSent() const { return bytesSent; }
    // Counts bytes that a caller wrote to the connection itself.
    void setBytesSent(long long n) { bytesSent = n; }

    static String* errorPage(int code, const char* text);
    // The MIME type of a path by its suffix (mime.types for the suffixes not built in).
    static String mimeType(const char* path);
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    static String httpDate(time_t t);

private:
    std::string headerText() const;

    int status = 200;
    String statusText{"OK"};
    String locationLine;
    String lengthLine;
    String typeLine;
    String body;
    FILE* bodyFile = nullptr;
    long long bytesSent = 0; // files may be larger than 2 GiB
    String lastModifiedLine;
};
