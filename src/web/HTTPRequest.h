#pragma once

#include "foundation/String.h"
#include "web/AcceptLanguage.h"

#include <ctime>
#include <string>
#include <vector>

class InputStream;

// A parsed HTTP request: request line and headers. Parsing stops after the method
// when the method is not one of GET, HEAD and POST: the rest of the line stays in the
// stream for the command session that takes the connection. A request that cannot be
// parsed throws "method expected", "URI expected", "protocol expected",
// "EOL expected" or ": expected".
class HTTPRequest {
public:
    // Header values are cut after this many words.
    static constexpr int maxHeaderWords = 1000;
    // Pieces of a URI joined at ":" stop growing it beyond this length.
    static constexpr int maxURILength = 8192;
    // How long the request line and the headers may take to arrive.
    static constexpr int defaultWaitMillis = 30000;

    explicit HTTPRequest(InputStream* in, int waitMillis = defaultWaitMillis);

    const String& getMethod() const { return method; }
    const String& getURI() const { return uri; }
    void setURI(const char* text) { uri.assign(text); }
    const String& getProtocol() const { return protocol; }
    // The first word of the Host header, without a port; empty when absent.
    const String& getHost() const { return host; }
    const AcceptLanguage& getLanguages() const { return languages; }
    int getContentLength() const { return contentLength; }
    // Seconds since 1970-01-01 00:00:00 UTC; 0 when absent or unreadable.
    time_t getIfModifiedSince() const { return ifModifiedSince; }
    bool isWebMethod() const;
    // The value of one of the headers a WebSocket handshake reads ("Host" with its
    // port, "Origin", "Upgrade", "Connection", "Sec-WebSocket-Key",
    // "Sec-WebSocket-Version"), its words joined without blanks; empty when absent.
    std::string upgradeHeader(const char* name) const;

    // Filled while a page is served: the language chosen for the page, and the
    // modification time of the last file loaded through the localised loader.
    String language;
    String country;
    time_t loadedModified = 0;

    // The If-Modified-Since rule applied to the words of a header value.
    static time_t parseDate(const std::vector<std::string>& words);

private:
    void readHeaders(class HTTPTokenizer& tokens);

    String method;
    String uri;
    String protocol;
    String host;
    AcceptLanguage languages;
    int contentLength = 0;
    time_t ifModifiedSince = 0;
    std::vector<std::pair<std::string, std::string>> upgradeHeaders;
};
