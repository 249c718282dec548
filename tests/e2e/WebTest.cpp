// The web side of the daemon over HTTP: files, directories, templates with their
// tokens and translations, the program run, and requests that must cost only their
// own connection.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/HttpClient.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"
#include "web/HTTPServer.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <utime.h>

using namespace std::chrono_literals;

namespace {

// Each test gets its own fixture object, and with it its own sandbox, web directory and daemon, so
// files and counters of one test cannot reach another. Pages go in with `put`, before or after
// `start`; some tests add files while the daemon runs and expect the next request to see them.
class Web : public DaemonFixture {
protected:
    // The path contains at least the slash of "http/", so `rfind` finds one and the part before it
    // is a directory. For "docs/index.html" that makes http/docs; directories that exist already
    // are left as they are.
    void put(const std::string& name, const std::string& content) {
        std::string path = sandbox.path("http/" + name);
        std::filesystem::create_directories(path.substr(0, path.rfind('/')));
        writeFile(path, content);
    }
    // Every header line passed in must bring its own "\r\n", since the one added here is the empty
    // line that ends the request head. Without headers the request is the request line and that
    // empty line.
    HttpResponse get(const std::string& uri, const std::string& headers = "") {
        return httpRequest(sandbox.port(), "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
    }
};

} // namespace

TEST_F(Web, StaticFileWithLastModifiedAnd304) {
    put("notes.txt", "some notes\n");
    put("README", "read me\n");
    // A fixed file time lets the test compare Last-Modified with a literal date and ask for dates
    // exactly at it and one second before it.
    utimbuf times{1078099200, 1078099200}; // Mon, 01 Mar 2004 00:00:00 GMT
    utime(sandbox.path("http/notes.txt").c_str(), &times);
    start();

    HttpResponse r = get("/notes.txt");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "some notes\n");
    // "some notes\n" is 4 + 1 + 5 + 1 = 11 bytes, the newline included.
    EXPECT_EQ(headerValue(r, "Content-Length"), "11");
    EXPECT_EQ(headerValue(r, "Content-Type"), "text/plain");
    EXPECT_EQ(headerValue(r, "Last-Modified"), "Mon, 01 Mar 2004 00:00:00 GMT");
    EXPECT_EQ(headerValue(r, "Connection"), "close");
    // A name without an extension is served as plain text too.
    EXPECT_EQ(headerValue(get("/README"), "Content-Type"), "text/plain");

    // Modified at or before the client's date: 304 without a body.
    r = get("/notes.txt", "If-Modified-Since: Mon, 01 Mar 2004 00:00:00 GMT\r\n");
    EXPECT_EQ(r.status, 304);
    // The status line has 25 characters and "\r\n" makes 27, so the 28th is the first letter of
    // the next header. This pins the line end as well as the status text.
    EXPECT_EQ(r.head.substr(0, 28), "HTTP/1.0 304 Not Modified\r\nS");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(headerValue(r, "Content-Length"), "");
    // One second earlier than the file's time, so the file counts as modified and comes whole.
    r = get("/notes.txt", "If-Modified-Since: Sun, 29 Feb 2004 23:59:59 GMT\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "some notes\n");

    // HEAD of a file: the header alone.
    r = httpRequest(sandbox.port(), "HEAD /notes.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerValue(r, "Content-Length"), "11");
    EXPECT_EQ(r.body, "");
    // A missing file: 404 with its page, for HEAD too.
    r = httpRequest(sandbox.port(), "HEAD /missing.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "<html>\n<head><title>Not Found</title></head>\n"
                      "<body><h1>Error 404: Not Found</h1></body>\n</html>\n");
    // The log entry ends with the status and the number of body bytes, 0 for the 304 and 11 for
    // the full file. It is polled for because the client can have its answer before the line is
    // written.
    EXPECT_TRUE(daemon->waitForText("\"GET /notes.txt HTTP/1.0\" 304 0"));
    EXPECT_TRUE(daemon->waitForText("\"GET /notes.txt HTTP/1.0\" 200 11"));
}

TEST_F(Web, DirectoriesRedirectAndServeTheirIndex) {
    // With both files present index.html wins over toc.html; the manual directory has toc.html
    // alone and falls back to it.
    put("docs/index.html", "<p>index</p>");
    put("docs/toc.html", "<p>toc</p>");
    put("manual/toc.html", "<p>contents</p>");
    // The marker comment in this index page is what the daemon replaces with a table of the
    // directory's files.
    put("listing/index.html", "<!-- directory -->");
    put("listing/b<x>.txt", "12345");
    put("listing/a.txt", "1");
    put("listing/toc.html", "");
    start();

    // Without the final slash the browser would resolve the page's relative links against the
    // parent directory, so the daemon redirects to the name with the slash.
    HttpResponse r = get("/docs");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(headerValue(r, "Location"), "/docs/");
    EXPECT_NE(r.body.find("Error 301: Moved Permanently"), std::string::npos);
    EXPECT_EQ(get("/docs/").body, "<p>index</p>");
    EXPECT_EQ(get("/manual/").body, "<p>contents</p>");

    std::string listing = get("/listing/").body;
    EXPECT_NE(listing.find("<h1>Directory /listing/</h1>"), std::string::npos) << listing;
    // Each row holds the linked name and then the size in bytes: 1 for "1" and 5 for "12345". The
    // name with angle brackets must be escaped both in the link and in its text.
    size_t a = listing.find("<a href=\"a.txt\">a.txt</a></td><td align=\"right\">1</td>");
    size_t b =
        listing.find("<a href=\"b&lt;x&gt;.txt\">b&lt;x&gt;.txt</a></td><td align=\"right\">5");
    EXPECT_NE(a, std::string::npos) << listing;
    EXPECT_NE(b, std::string::npos) << listing;
    // The files were made in the order b, a; the listing must sort them by name.
    EXPECT_LT(a, b);
    // toc.html exists in the directory but is left out of its listing.
    EXPECT_EQ(listing.find("toc.html"), std::string::npos);

    // Without index.html in the web root, "/" is the status page.
    put("status.html", "<p>status @STATUSNO@</p>");
    // Both addresses produce the same page and share one counter, so these two requests must stay
    // in this order: the first gives 1, the second 2.
    EXPECT_EQ(get("/").body, "<p>status 1</p>");
    EXPECT_EQ(get("/status.html").body, "<p>status 2</p>");
}

TEST_F(Web, TemplateTokensTranslationsAndFragments) {
    // These three fragments are merged into the pages: page.html brings its own head and body
    // tags, and the answer must still hold the style sheet link, the navigation and the footer.
    put("head", "<head>\n<link rel=\"stylesheet\" href=\"/default.css\">");
    put("header", "<body>\n<nav><i18n>Save</i18n></nav>");
    put("footer", "<footer>@PRODUCT@</footer>\n</body>");
    put("messages", "Save=Save it\n");
    // The blanks around "=" are not part of the key or the text: "Save" must be found and come out
    // as "Speichern" without a leading blank.
    put("messages_de", "Save = Speichern\n");
    put("Pellandrimox/i18n/Messages_de.properties", "");
    put("page.html", "<html><head><title>t</title></head><body>\n"
                     "[@SERVER@|@PORT@|@PRODUCT@|@VERSION@|@LOCALES@|@LANGUAGE@|@COUNTRY@]\n"
                     "<i18n>Save</i18n> <i18n>Other</i18n> @spoolDir@\n"
                     "@CONFIGDIR@/ <!-- logo -->\n</body></html>");
    put("page_fr.html", "<body>french</body>");
    put("old.html", "<body>old</body>");
    put("old_de.html", "<body>alt</body>");
    // The setting contains tokens itself, so the logo's address has to go through the token
    // replacement before it reaches the page.
    sandbox.set("logoURL", "http://@SERVER@:@PORT@/logo.png");
    sandbox.set("CSSFile", "/site.css");
    start();
    // This time lies in 2001, while old.html was written just now, so the German file counts as
    // older than its original. It must be set after the `put` that creates the file.
    utimbuf past{1000000000, 1000000000};
    utime(sandbox.path("http/old_de.html").c_str(), &past);

    std::string port = std::to_string(sandbox.port());
    HttpResponse r =
        get("/page.html", "Host: myhost:8080\r\nAccept-Language: de-de, de;q=0.9, en;q=0.5\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerValue(r, "Content-Type"), "text/html");
    // The length must be that of the generated page, since replacing tokens changes the size of
    // the template.
    EXPECT_EQ(headerValue(r, "Content-Length"), std::to_string(r.body.size()));
    const std::string& page = r.body;
    // The fragment names /default.css; the CSSFile setting takes its place.
    EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"/site.css\">"), std::string::npos) << page;
    EXPECT_NE(page.find("<nav>Speichern</nav>"), std::string::npos) << page;
    // The server name is the Host header without its port 8080, while @PORT@ is the port the
    // daemon listens on. The accepted languages "de-de, de;q=0.9, en;q=0.5" become "de_DE, de, en"
    // without their weights. The country is empty here, although the first locale has one.
    EXPECT_NE(page.find("[myhost|" + port + "|QVBserver|" QVB_VERSION "|de_DE, de, en|de|]"),
              std::string::npos)
        << page;
    // An item name is a token on configuration pages only.
    EXPECT_NE(page.find("Speichern Other @spoolDir@"), std::string::npos) << page;
    EXPECT_NE(page.find(sandbox.configDir() + "/ <img align=\"right\" src=\"http://myhost:" + port +
                        "/logo.png\" alt=\"Logo\">"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<footer>QVBserver</footer>\n</body>"), std::string::npos) << page;

    // Without an Accept-Language header the texts come from the plain messages file.
    EXPECT_NE(get("/page.html").body.find("<nav>Save it</nav>"), std::string::npos);
    // For French there is a translated page, which is taken as a whole instead of translating the
    // marked words of page.html.
    EXPECT_NE(get("/page.html", "Accept-Language: fr\r\n").body.find("french"), std::string::npos);

    // An older translation carries the box that links to the original.
    std::string old = get("/old.html", "Accept-Language: de\r\n").body;
    EXPECT_NE(old.find("alt"), std::string::npos) << old;
    EXPECT_NE(old.find("Translation outdated. Compare with the <a href=\"old_en.html\">original"),
              std::string::npos)
        << old;
    // The suffix _en leads to old.html, although no old_en.html exists and the browser prefers
    // German. Without this the link in the box would lead back to the translation.
    EXPECT_NE(get("/old_en.html", "Accept-Language: de\r\n").body.find("old"), std::string::npos);

    // HEAD of a template: the generated page's length, no body.
    r = httpRequest(sandbox.port(), "HEAD /page.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.body, "");
    // Both requests send no Host and no language, so they generate the same page and their lengths
    // can be compared.
    EXPECT_EQ(headerValue(r, "Content-Length"), std::to_string(get("/page.html").body.size()));
}

TEST_F(Web, ClientTextIsEscapedAndHostRootsStayInside) {
    put("page.html", "<body>[@SERVER@]</body>");
    // A directory named like the host acts as the web root for requests with that Host header.
    put("named/page.html", "<body>named host</body>");
    put("status.html", "<table><!-- sessions --></table>");
    // The log line is written before the daemon starts, with markup in the user name and in the
    // result, the two places the status page has to escape.
    writeFile(sandbox.path("log/sessions"),
              "2026-12-20 10:00:00 <script>alert(1)</script>@host 0 0 2048000 D OK_<b>done</b>\n");
    start();

    EXPECT_EQ(get("/page.html", "Host: <script>x</script>\r\n").body,
              "<body>[&lt;script&gt;x&lt;/script&gt;]</body>");
    EXPECT_EQ(get("/page.html", "Host: named\r\n").body, "<body>named host</body>");
    // Host words that are no plain names never pick a root.
    for (const char* host : {"..", ".", "named/..", "/"})
        EXPECT_EQ(get("/page.html", std::string("Host: ") + host + "\r\n").body.find("named host"),
                  std::string::npos)
            << host;

    std::string status = get("/status.html").body;
    EXPECT_EQ(status.find("<script>"), std::string::npos) << status;
    EXPECT_NE(status.find("&lt;script&gt;alert(1)&lt;/script&gt;@host"), std::string::npos)
        << status;
    // The underscore of the logged result "OK_" is shown as a blank, and the tags after it as
    // text.
    EXPECT_NE(status.find("OK &lt;b&gt;done&lt;/b&gt;"), std::string::npos) << status;
}

TEST_F(Web, BadRequestsCostOnlyTheirConnection) {
    put("index.html", "<p>home</p>");
    start();
    // A row is the raw request and the status it must bring. Paths that climb up with "..", also
    // with an encoded slash, and paths without a leading slash give 404, for POST as for GET; a
    // method or a POST target the server does not handle gives 501.
    struct Case {
        std::string request;
        int status; // 0: the connection is closed without an answer
    } cases[] = {
        {"GET /../etc/passwd HTTP/1.0\r\n\r\n", 404},
        {"GET /a/..%2f HTTP/1.0\r\n\r\n", 404},
        {"GET index.html HTTP/1.0\r\n\r\n", 404},
        {"POST index.html HTTP/1.0\r\n\r\n", 404},
        {"DELETE / HTTP/1.0\r\n\r\n", 501},
        {"POST /other HTTP/1.0\r\n\r\n", 501},
        {"GET /" + std::string(1025, 'x') + " HTTP/1.0\r\n\r\n", 404},
        {"GET / HTTP/1.0\r\nX:" + std::string(2000, ' ') +
             [] {
                 // After 2000 blanks the same header line carries 1001 words, 2002 more
                 // characters. A long header with many words must not harm the request, which is
                 // still answered with 200.
                 std::string words;
                 for (int i = 0; i < 1001; i++)
                     words += "w ";
                 return words;
             }() +
             "\r\n\r\n",
         200},
        {"GET / HTTP/1.0 extra\r\n\r\n", 0},
        {"GET /\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\nNoColon\r\n\r\n", 0},
        {std::string("\x01\x02\xff\xfe / \x80\r\n\r\n", 12), 501},
        {std::string("GET /\x7f\xff HTTP/1.0\r\n\r\n"), 404},
        // Control characters separate words: here they make a fourth word.
        {std::string("GET /\x01\xff HTTP/1.0\r\n\r\n"), 0},
        // A second request on the same connection gets no answer of its own.
        {"GET / HTTP/1.0\r\n\r\nGET /missing HTTP/1.0\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        std::string answer = httpExchange(sandbox.port(), c.request, true);
        if (c.status == 0) {
            EXPECT_EQ(answer, "") << c.request.substr(0, 60);
        } else {
            // "HTTP/1.0 " has 9 characters and the status 3, so 12 are compared.
            EXPECT_EQ(answer.substr(0, 12), "HTTP/1.0 " + std::to_string(c.status))
                << c.request.substr(0, 60);
            // The search starts at 1 to skip the first status line. Another one would mean a
            // second answer, as for the request that has a GET of /missing behind it.
            EXPECT_EQ(answer.find("HTTP/1.0", 1), std::string::npos) << c.request.substr(0, 60);
        }
    }
    // The requests closed without an answer leave their reason in the log: a word too many in the
    // request line, a header without a colon, and a request line without a protocol.
    EXPECT_TRUE(daemon->waitForText("Exception: EOL expected"));
    EXPECT_TRUE(daemon->waitForText("Exception: : expected"));
    EXPECT_TRUE(daemon->waitForText("Exception: protocol expected"));
    // After all those requests the same daemon must still serve a page.
    EXPECT_EQ(get("/").body, "<p>home</p>");
}

TEST_F(Web, PostBodiesAreBoundedAndProgramsGetTheirBody) {
    std::string cgi = sandbox.path("cgi");
    std::filesystem::create_directories(cgi + "/cgi-bin");
    // `tr` copies its input in capitals until the input ends. The answer thus shows exactly which
    // body the program got, and that its input was closed.
    writeFile(cgi + "/cgi-bin/upper",
              "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\ntr a-z A-Z\n");
    chmod((cgi + "/cgi-bin/upper").c_str(), 0755);
    writeFile(cgi + "/cgi-bin/plain", "not executable\n");
    // The variable has to be added before `start`, which hands the sandbox's environment to the
    // daemon when it is launched.
    sandbox.addEnvironment("CGIDIR=" + cgi);
    start();

    std::string answer = httpExchange(sandbox.port(), "POST /cgi-bin/upper HTTP/1.0\r\n"
                                                      "Content-Length: 11\r\n\r\nhello world");
    // The status line is followed by the program's own output, header included, with bare "\n"
    // line ends. The 11 bytes announced are just "hello world".
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nHELLO WORLD");
    // No body: the program's input ends at once.
    answer = httpExchange(sandbox.port(), "POST /cgi-bin/upper HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n");
    // A body that ends early ends the program's input there.
    answer = httpExchange(sandbox.port(),
                          "POST /cgi-bin/upper HTTP/1.0\r\nContent-Length: 100\r\n\r\nshort", true);
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\nContent-Type: text/plain\n\nSHORT");
    // No such program, a file without execute permission and the directory itself are all refused
    // alike.
    for (const char* uri : {"/cgi-bin/missing", "/cgi-bin/plain", "/cgi-bin/"})
        EXPECT_EQ(
            httpRequest(sandbox.port(), std::string("POST ") + uri + " HTTP/1.0\r\n\r\n").status,
            501)
            << uri;
    EXPECT_TRUE(daemon->waitForText("\"POST /cgi-bin/upper HTTP/1.0\" 200 "));

    // An editor post with a huge length is refused before anything is read; one that
    // ends early is refused without waiting.
    HttpResponse r = httpRequest(
        sandbox.port(), "POST /config/x.html HTTP/1.0\r\nContent-Length: 2000000000\r\n\r\n");
    EXPECT_EQ(r.status, 501);
    // Only 3 of the 50 announced bytes arrive. The time limit tells a refusal at the end of the
    // data from one after waiting for the other 47.
    auto begin = std::chrono::steady_clock::now();
    r = httpRequest(sandbox.port(), "POST /config/x.html HTTP/1.0\r\nContent-Length: 50\r\n\r\na=1",
                    true);
    EXPECT_EQ(r.status, 501);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

// A program below /cgi-bin/ sees the CGI variables and nothing of the server's
// environment; its output is passed on up to a limit; it is stopped when its client is
// gone instead of running on.
TEST_F(Web, ProgramsGetACleanEnvironmentALimitAndStopWithTheirClient) {
    std::string cgi = sandbox.path("cgi");
    std::filesystem::create_directories(cgi + "/cgi-bin");
    // The shell writes its own process number and then becomes `sleep` through `exec`, which keeps
    // that number. The number in the file therefore belongs to the process that must be stopped.
    std::string pidFile = sandbox.path("sleeper.pid");
    struct Program {
        const char* name;
        std::string text;
    } programs[] = {
        {"env", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nenv | sort\n"},
        {"endless", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nexec yes\n"},
        {"sleeper", "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 60\n"},
    };
    for (const Program& p : programs) {
        writeFile(cgi + "/cgi-bin/" + p.name, p.text);
        chmod((cgi + "/cgi-bin/" + p.name).c_str(), 0755);
    }
    sandbox.addEnvironment("CGIDIR=" + cgi);
    // This variable is put into the daemon's environment just to prove below that programs do not
    // inherit it.
    sandbox.addEnvironment("QVBTEST_SECRET=server-only");
    start();

    std::string answer = httpExchange(sandbox.port(), "POST /cgi-bin/env HTTP/1.0\r\n"
                                                      "Host: here\r\nContent-Length: 0\r\n\r\n");
    // `rfind` with position 0 can match at the very start alone, so this tests a prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\n", 0), 0u) << answer;
    // The newlines on both sides make each entry match a whole line of the `env` output, not a
    // part of a longer name or value.
    for (const char* line : {"\nGATEWAY_INTERFACE=CGI/1.1\n", "\nREQUEST_METHOD=POST\n",
                             "\nSCRIPT_NAME=/cgi-bin/env\n", "\nSERVER_NAME=here\n",
                             "\nREMOTE_ADDR=127.0.0.1\n", "\nCONTENT_LENGTH=0\n"})
        EXPECT_NE(answer.find(line), std::string::npos) << line << answer;
    for (const char* name : {"QVBTEST_SECRET", "CGIDIR", "QVBcancelDir", "HOME="})
        EXPECT_EQ(answer.find(name), std::string::npos) << name << answer;

    // Endless output ends at the limit; the daemon's memory does not hold it whole.
    answer = httpExchange(sandbox.port(), "POST /cgi-bin/endless HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\n", 0), 0u);
    // The upper bound covers the whole answer, headers included. The lower one allows a gap of
    // less than 65536 bytes, so the output must have been passed on nearly up to the limit and not
    // cut early.
    EXPECT_LE(static_cast<long long>(answer.size()), HTTPServer::maxProgramOutput);
    EXPECT_GT(static_cast<long long>(answer.size()), HTTPServer::maxProgramOutput - 65536);
    EXPECT_TRUE(daemon->waitForText("the program's output is over the limit"));

    // A client that goes away takes its program with it.
    int fd = LineClient::connectTo(sandbox.port());
    ASSERT_GE(fd, 0);
    std::string request = "POST /cgi-bin/sleeper HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // The redirection creates the file before `echo` fills it, so an existing file may still be
    // empty. More than one character means a digit and something after it.
    ASSERT_TRUE(waitFor([&] { return readFile(pidFile).size() > 1; }));
    pid_t sleeper = std::stoi(readFile(pidFile));
    // Signal 0 sends nothing and reports just whether the process exists; the check shows the
    // program was running before the client left.
    EXPECT_EQ(kill(sleeper, 0), 0);
    close(fd);
    // An ended process that nobody has waited for still answers signal 0, so this also needs the
    // daemon to collect its child. Ten seconds are well below the 60 of `sleep`, which rules out
    // that it ended by itself.
    EXPECT_TRUE(waitFor([&] { return kill(sleeper, 0) != 0; }, 10s));
    EXPECT_TRUE(daemon->waitForText("the client is gone, the program is stopped"));
}

// Links in the web directory are followed only when root or the server user made them:
// a link of another user could lead anywhere the server may read.
TEST_F(Web, LinksOfOtherUsersInTheWebDirectoryAreNotFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "giving links to other users needs root";
    std::string secret = sandbox.path("outside/secret.txt");
    std::filesystem::create_directories(sandbox.path("outside"));
    writeFile(secret, "secret");
    put("pages/own.html", "<p>own</p>");
    // User 0 is root and 65534 stands for another user. The foreign links cover a plain file, a
    // page name ending in .html and a directory, as each must be refused.
    struct Case {
        const char* link;
        std::string target;
        uid_t owner;
        int status;
    } cases[] = {
        {"mine.txt", secret, 0, 200},
        {"foreign.txt", secret, 65534, 404},
        {"foreign.html", secret, 65534, 404},
        {"foreignDir", sandbox.path("outside"), 65534, 404},
        {"ownDir", sandbox.path("http/pages"), 0, 200},
    };
    for (const Case& c : cases) {
        std::string link = sandbox.path(std::string("http/") + c.link);
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
        // `lchown` changes the owner of the link itself; `chown` would follow it and change the
        // target.
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
    }
    start();
    for (const Case& c : cases) {
        std::string uri = std::string("/") + c.link;
        // A link to a directory needs a file below it in the address: /ownDir/own.html and
        // /foreignDir/secret.txt.
        if (std::string(c.link).find("Dir") != std::string::npos)
            uri += std::string(c.link) == "ownDir" ? "/own.html" : "/secret.txt";
        HttpResponse r = get(uri);
        EXPECT_EQ(r.status, c.status) << uri;
        if (c.status != 200) {
            EXPECT_EQ(r.body.find("secret"), std::string::npos) << uri;
        }
    }
}

TEST_F(Web, DescriptorArgumentsGoIntoTheDescriptorsOfTheSamePeer) {
    // The descriptor has an argument of its own, so the test can see that the inserted ones come
    // before it.
    put("client/x.jnlp", "<jnlp>\n<application-desc>\n\t\t<argument>first</argument>\n"
                         "</application-desc>\n</jnlp>\n");
    start();
    // The arguments are text of the descriptor: markup in them is escaped.
    std::string expected = "<argument>host=a</argument>\n\t\t<argument>b&lt;c&gt;</argument>"
                           "\n\t\t<argument>first</argument>";
    // The query is split at "&" into "host=a" and "b<c>", and each part becomes one argument
    // element.
    HttpResponse r = get("/client/x.jnlp?host=a&b<c>");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(headerValue(r, "Content-Type"), "application/x-java-jnlp-file");
    EXPECT_NE(r.body.find(expected), std::string::npos) << r.body;
    // A later descriptor for the same peer gets them too.
    EXPECT_NE(get("/client/x.jnlp").body.find(expected), std::string::npos);
    EXPECT_TRUE(daemon->waitForText("Insert args: <argument>host=a</argument>"));
}

TEST_F(Web, ClientPagesFallBackToTheInformationPage) {
    put("Pellandrimox/4pluginRSA/info.html", "<p>info</p>");
    put("Pellandrimox/4pluginRSA.html", "<p>applet</p>");
    put("Pellandrimox/4MJR.html", "<p>mjr</p>");
    put("Pellandrimox/4netscape.html", "<p>netscape</p>");
    put("Pellandrimox/4netscape/swing.html", "<p>swing</p>");
    start();
    // Without the client's archive every applet page is the information page.
    for (const char* uri : {"/Pellandrimox/4pluginRSA.html", "/Pellandrimox/4MJR.html",
                            "/Pellandrimox/4netscape.html"})
        EXPECT_EQ(get(uri).body, "<p>info</p>") << uri;

    // With the archive and a version marker (any trailing letter) the pages are served.
    put("Pellandrimox/4pluginRSA/Pellandrimox.jar", "jar");
    // The file is empty: its name alone tells the version. Both files appear while the daemon
    // runs, so the next request has to look for them again.
    put(std::string("Pellandrimox/4pluginRSA/version-") + HTTPServer::clientVersion + "c", "");
    EXPECT_EQ(get("/Pellandrimox/4pluginRSA.html").body, "<p>applet</p>");
    // This page depends on the archive in the 4pluginRSA directory too; it has none of its own
    // here.
    EXPECT_EQ(get("/Pellandrimox/4MJR.html").body, "<p>mjr</p>");
    // Without its own archive the Netscape page becomes the Swing page.
    EXPECT_EQ(get("/Pellandrimox/4netscape.html").body, "<p>swing</p>");
    put("Pellandrimox/4netscape/swing.jar", "jar");
    EXPECT_EQ(get("/Pellandrimox/4netscape.html").body, "<p>netscape</p>");

    // Documentation that is not installed lives on the project's site.
    HttpResponse r = get("/Pellandrimox/doc/index.html");
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(headerValue(r, "Location"),
              std::string(HTTPServer::documentationBase) + "/Pellandrimox/doc/index.html");
}
