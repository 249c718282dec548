/*
 * Collects a response and writes it out. Each optional header is kept as a finished line with its
 * line end, or as empty text, so building the header is plain concatenation and an emptied line
 * disappears. A body is either text held in memory or an open file that the object owns until it
 * is replaced or the object is destroyed. Status, location and body are set first; sending then
 * writes the header, the text and the content of the file, in that order.
 */
#include "web/HTTPResponse.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/PrintWriter.h"
#include "foundation/StringBuffer.h"
#include "web/WebFiles.h"

#include <cstring>
#include <string>
#include <sys/stat.h>

// The file stays open after sending and is closed here.
HTTPResponse::~HTTPResponse() {
    if (bodyFile != nullptr)
        fclose(bodyFile);
}

void HTTPResponse::setStatus(int code) {
    status = code;
    switch (code) {
    case 200:
        statusText.assign("OK");
        break;
    case 301:
        statusText.assign("Moved Permanently");
        break;
    case 304:
        statusText.assign("Not Modified");
        break;
    case 404:
        statusText.assign("Not Found");
        break;
    case 501:
        statusText.assign("Not Implemented");
        break;
    case 503:
        statusText.assign("Service Unavailable");
        break;
    default:
        break; // other codes keep the text
    }
}

void HTTPResponse::setLocation(const char* url) {
    locationLine.assign((std::string("Location: ") + url + "\r\n").c_str());
}

void HTTPResponse::setBody(const char* text, const char* type) {
    body.assign(text);
    lengthLine.assign(("Content-Length: " + std::to_string(body.length()) + "\r\n").c_str());
    typeLine.assign((std::string("Content-Type: ") + type + "\r\n").c_str());
}

void HTTPResponse::setBody(const StringBuffer& text, const char* type) {
    String page(text);
    body.assign(page);
    lengthLine.assign(("Content-Length: " + std::to_string(body.length()) + "\r\n").c_str());
    typeLine.assign((std::string("Content-Type: ") + type + "\r\n").c_str());
}

void HTTPResponse::setFile(const char* requested, time_t ifModifiedSince) {
    // Links in the web tree count only when root or the server user made them.
    std::string resolved =
        resolvedThroughTrustedLinks(requested, static_cast<uid_t>(theConfig.uid));
    // An empty result means the path was refused. The client gets the same message as for a file
    // that cannot be opened; only the log tells the two apart.
    if (resolved.empty()) {
        theLog.log(2, emptyString.append(requested)->append(
                          ": a link of another user on the way, not served"));
        throw new Exception(emptyString.append("Cannot open ")->append(requested));
    }
    const char* path = resolved.c_str();
    struct stat info;
    bool exists = stat(path, &info) == 0;
    // A client without a copy sends no date (0): it always gets the file.
    if (exists && ifModifiedSince > 0 && info.st_mtime <= ifModifiedSince) {
        // A copy dated 1000 is current for a file modified at 1000 or earlier, but not at 1001.
        // The length, type and text are emptied because this answer carries no body, and the file
        // is not opened.
        setStatus(304);
        lengthLine.assign("");
        typeLine.assign("");
        body.assign("");
        return;
    }
    // A directory or device also exists for stat, hence the test for a regular file.
    FILE* file = exists && S_ISREG(info.st_mode) ? fopen(path, "rb") : nullptr;
    if (file == nullptr)
        throw new Exception(emptyString.append("Cannot open ")->append(requested));
    // The old file is closed only after the new one is open, so a failed open leaves the response
    // as it was.
    if (bodyFile != nullptr)
        fclose(bodyFile);
    bodyFile = file;
    lengthLine.assign(
        ("Content-Length: " + std::to_string(static_cast<long long>(info.st_size)) + "\r\n")
            .c_str());
    // The type follows the requested name, not the resolved one: a link "a.html" is HTML whatever
    // its target is called.
    typeLine.assign(
        (std::string("Content-Type: ") + mimeType(requested).cString() + "\r\n").c_str());
    lastModifiedLine.assign(
        (std::string("Last-Modified: ") + httpDate(info.st_mtime).cString() + "\r\n").c_str());
}

// The caller owns the returned string and must delete it.
String* HTTPResponse::errorPage(int code, const char* text) {
    std::string page = std::string("<html>\n<head><title>") + text +
                       "</title></head>\n<body><h1>Error " + std::to_string(code) + ": " + text +
                       "</h1></body>\n</html>\n";
    return new String(page.c_str());
}

void HTTPResponse::setError(int code) {
    // The status comes first because the page is built from its text: 404 gives "Error 404: Not
    // Found".
    setStatus(code);
    String* page = errorPage(status, statusText.cString());
    setBody(page->cString(), "text/html");
    delete page;
}

void HTTPResponse::moved(const char* url) {
    // The location line survives the next call, which replaces only status, body, length and type.
    setLocation(url);
    setError(301);
}

String HTTPResponse::mimeType(const char* path) {
    // These suffixes are decided before the configuration is asked, so it cannot change their
    // types.
    String name(path);
    if (name.endsWith(".html"))
        return String("text/html");
    if (name.endsWith(".css"))
        return String("text/css");
    if (name.endsWith(".jar"))
        return String("application/x-jar");
    if (name.endsWith(".jnlp"))
        return String("application/x-java-jnlp-file");
    if (name.endsWith(".properties"))
        return String("text/plain");
    // Only the file name decides: a dot in a directory name makes no suffix.
    const char* slash = strrchr(path, '/');
    const char* base = slash != nullptr ? slash + 1 : path;
    if (strchr(base, '.') != nullptr)
        return theConfig.contentType(base);
    return String("text/plain");
}

String HTTPResponse::httpDate(time_t t) {
    // Fixed English names, because the protocol wants them whatever the locale of the server.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm utc;
    // The variant with a caller's buffer, so that threads building answers at the same time do not
    // share a result.
    gmtime_r(&t, &utc);
    char text[64];
    // Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT"; tm_year counts from 1900 and tm_mon from 0.
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
             utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
             utc.tm_sec);
    return String(text);
}

std::string HTTPResponse::headerText() const {
    std::string header = "HTTP/1.0 " + std::to_string(status) + " " + statusText.cString() + "\r\n";
    header += locationLine.cString();
    header += "Server: QVBserver/" QVB_VERSION "\r\n";
    header += "Connection: close\r\n";
    header += lengthLine.cString();
    header += typeLine.cString();
    header += lastModifiedLine.cString();
    // The empty line ends the header block and must come last.
    header += "\r\n";
    return header;
}

// Leaves out the body but keeps its Content-Length, and does not touch bytesSent.
void HTTPResponse::sendHeader(PrintWriter& out) {
    std::string header = headerText();
    out.write(header.data(), 0, static_cast<int>(header.size()));
    out.flush();
}

void HTTPResponse::send(PrintWriter& out) {
    // Header and text body leave in one write: a small page is one packet.
    std::string text = headerText();
    text.append(body.cString(), static_cast<size_t>(body.length()));
    out.write(text.data(), 0, static_cast<int>(text.size()));
    out.flush();
    // Only body bytes are counted, not the header.
    bytesSent = body.length();
    if (bodyFile != nullptr) {
        char piece[4096];
        size_t n;
        // A file of 10000 bytes goes out in pieces of 4096, 4096 and 1808. It is read from its
        // current position to the end and not rewound, so a file body can be sent once.
        while ((n = fread(piece, 1, sizeof piece, bodyFile)) > 0) {
            out.write(piece, 0, static_cast<int>(n));
            bytesSent += static_cast<long long>(n);
        }
    }
    out.flush();
}
