#pragma once

#include "foundation/String.h"
#include "web/HTTPTokenizer.h"

class InputStream;

// A parsed HTTP request. Parsing stops after the method when the method is not
// one of GET, HEAD and POST: the rest of the line stays in the stream for the
// command session that takes the connection.
class HTTPRequest {
public:
    explicit HTTPRequest(InputStream* in);

    const String& getMethod() const { return method; }
    const String& getURI() const { return uri; }
    const String& getProtocol() const { return protocol; }
    bool isWebMethod() const;

private:
    String method;
    String uri;
    String protocol;
};
