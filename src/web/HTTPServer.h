#pragma once

#include "foundation/String.h"

#include <functional>
#include <mutex>
#include <string>

class AcceptLanguage;
class HTTPRequest;
class HTTPResponse;
class PrintWriter;
class Socket;
class StringBuffer;

// Serves the one request of a connection whose peer sent first: web pages and files
// from the web directory (templates with placeholders, markers and translations),
// the configuration editor's posts and small programs below "/cgi-bin/". A request
// line with the pseudo-method "QVBP" or "QVBPS" turns the connection into a command
// session instead. The socket may be an SSL one (a browser that opened with a TLS
// handshake): everything is written through it.
class HTTPServer {
public:
    // Request bodies above this size are refused before anything of them is read.
    static constexpr int maxPostBody = 1 << 20;
    // How long a request body may pause before the connection is given up.
    static constexpr int bodyWaitMillis = 30000;
    // The program-run loop waits at most this long for the program.
    static constexpr int programWaitMillis = 60000;
    // A program's answer beyond this many bytes is cut off and the program stopped.
    static constexpr long long maxProgramOutput = 16LL << 20;

    // Build constants the pages show.
    static constexpr const char* author = "The QVBserver developers";
    static constexpr const char* authorHome = "https://qvbserver.example.org/";
    static constexpr const char* projectHome = "https://qvbserver.example.org/";
    static constexpr const char* documentationBase = "https://qvbserver.example.org/doc";
    // Where the browser client opens its command session.
    static constexpr const char* webSocketPath = "/Pellandrimox/session";
    // The client version this build expects in the client's directory.
    static constexpr const char* clientVersion = "1.0";

    explicit HTTPServer(Socket* socket) : socket(socket) {}
    void run();
    // The certificate and key of the SSL entries: "ssl.pem" in the configuration
    // directory when it exists, else empty (the server's own credentials).
    static std::string certificateFile();
    // Called when the connection turns into a command session ("QVBP", "QVBPS" or the
    // WebSocket upgrade), before the session runs.
    void setSessionStart(std::function<void()> call) { sessionStart = std::move(call); }

    // Builds, sends and logs the answer for the request's URI. Throws when a page or
    // fragment cannot be loaded or a setting is missing.
    void serve(HTTPRequest& request, PrintWriter& out, bool posted, bool support);
    // The two halves of serve: the answer built, then sent (the header alone for HEAD)
    // and logged. Pages are built under a lock that their sending must not hold.
    void answer(HTTPRequest& request, HTTPResponse& response, bool posted, bool support);
    void sendAnswer(const HTTPRequest& request, HTTPResponse& response, PrintWriter& out);

    // Replaces every occurrence of `marker`; the scan goes on behind each inserted
    // text, so a replacement that holds the marker is not replaced again.
    static void replace(StringBuffer& page, const char* marker, const char* replacement);
    static void replace(StringBuffer& page, const char* marker, const String& replacement) {
        replace(page, marker, replacement.cString());
    }
    // The best translated variant of the file for the request's languages, as a new
    // buffer owned by the caller; records its modification time in the request.
    // Throws "Cannot open " + path. With `missingIsEmpty` a file that does not exist
    // in any variant gives an empty buffer (fragments).
    static StringBuffer* loadLocalized(HTTPRequest& request, const char* path,
                                       bool missingIsEmpty = false);
    // Fills the request's language and country from the client's marker files.
    static void chooseLanguage(HTTPRequest& request);
    // Replaces every "<i18n>text</i18n>" by the text's translation.
    static void translate(const AcceptLanguage& languages, StringBuffer& page);
    // Strips the arguments of a ".jnlp?" URI and keeps them for the peer's descriptor.
    static void takeJnlpArguments(const char* peer, String& uri);
    static String zeroPad(int number, int width);
    // A form body as name=value lines.
    static String decodePostBody(const char* data, int length);
    // "yyyymmdd hh:mm:ss" in local time; 0 stands for now.
    static String localDateText(time_t t);

    // A GET of the session path that asks for an upgrade.
    static bool isWebSocketRequest(const HTTPRequest& request);
    // Why the upgrade is refused (and the HTTP code), or null when it is acceptable.
    static const char* webSocketRefusal(const HTTPRequest& request, int& code);

    // The configuration editor lock: posts to "/config/" are handled one at a time.
    // Taken with no other lock held.
    static std::mutex& editorLock();

private:
    void logAccess(const HTTPRequest& request, const HTTPResponse& response);
    void clientPageRules(HTTPRequest& request);
    void editorPost(HTTPRequest& request, PrintWriter& out);
    void programRun(HTTPRequest& request, PrintWriter& out);
    // Reads exactly the request's content length; false when the body is too large,
    // ends early or stalls.
    bool readBody(const HTTPRequest& request, std::string& body);
    void answerError(const HTTPRequest& request, PrintWriter& out, int code);
    // The handshake, then a command session over the frames.
    void webSocketSession(HTTPRequest& request);
    // "/status.json" and "/metrics".
    void machineStatus(const HTTPRequest& request, PrintWriter& out);

    // Content of the status, about and configuration text pages.
    void pageContent(HTTPRequest& request, StringBuffer& page, const String& uri);
    // The drive table of the configuration pages.
    void editorWriters(StringBuffer& page);
    void configurationMarkers(HTTPRequest& request, StringBuffer& page, const String& root,
                              bool posted);
    void templateMarkers(HTTPRequest& request, StringBuffer& page, const String& root,
                         const String& path, bool upToDate, int interval);
    static void insertJnlpArguments(const char* peer, StringBuffer& page);

    Socket* socket;
    std::function<void()> sessionStart;
    void startingSession() {
        if (sessionStart)
            sessionStart();
    }
};
