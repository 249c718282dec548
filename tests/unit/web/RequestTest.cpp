// Parsing of request lines and headers, and the texts the parser throws.
#include "foundation/BufferInputStream.h"
#include "foundation/Exception.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"

#include "foundation/InputStream.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// Parses literal requests and checks the fields, the thrown messages and the bytes left unread.
// parse() builds a stream over the text and hands it to HTTPRequest, whose constructor does the
// whole parsing; the optional second argument gives the stream back, so that a test can read on
// where the parser stopped. parseErrorOf() turns a thrown Exception into its text. One test uses a
// pipe in place of the memory stream, since waiting for a client needs a real descriptor. The last
// test decodes form bodies without a request.
std::unique_ptr<HTTPRequest> parse(const std::string& text, BufferInputStream** stream = nullptr) {
    // Static, so that the stream is still there after the return. The next call destroys it, so a
    // pointer obtained through the stream argument is good until then and must be fetched anew.
    static std::unique_ptr<BufferInputStream> in;
    in = std::make_unique<BufferInputStream>(text.data(), static_cast<int>(text.size()));
    if (stream != nullptr)
        *stream = in.get();
    return std::make_unique<HTTPRequest>(in.get());
}

template <typename Action> std::string parseErrorOf(Action action) {
    try {
        action();
    } catch (Exception* e) {
        // The returned string is built before guard frees the exception, so the message is still
        // there to copy. An action that throws nothing gives the empty string.
        std::unique_ptr<Exception> guard(e);
        return e->getMessage().cString();
    }
    return "";
}

std::string parseError(const std::string& text) {
    return parseErrorOf([&] { parse(text); });
}

// The accepted languages as "ll_CC:quality ...".
std::string languages(const HTTPRequest& request) {
    std::string text;
    const AcceptLanguage& l = request.getLanguages();
    for (int i = 0; i < l.getCount(); i++)
        text += (i > 0 ? " " : "") + std::string(l.localeName(i).cString()) + ":" +
                std::to_string(l.get(i).quality);
    return text;
}

} // namespace

TEST(HTTPRequest, RequestLinesAndHeaders) {
    // The host comes without its port, header names match in either letter case, and a negative
    // length counts as 0. Bytes outside ASCII in an unknown header do no harm to the rest.
    struct Case {
        const char* text;
        const char* method;
        const char* uri;
        const char* protocol;
        const char* host;
        int contentLength;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
        // Letter case of the method is kept; ":" in the URI is joined again.
        {"get /a:b:c HTTP/1.1\n\n", "get", "/a:b:c", "HTTP/1.1", "", 0},
        {"HEAD /x HTTP/1.0\r\nHost: example:8080\r\n\r\n", "HEAD", "/x", "HTTP/1.0", "example", 0},
        {"POST /config/x.html HTTP/1.0\r\nhost:   a.b\r\ncontent-length: 17\r\n\r\n", "POST",
         "/config/x.html", "HTTP/1.0", "a.b", 17},
        // A lone CR ends a line; blanks and control characters separate tokens.
        {"GET\t/lone HTTP/1.0\rHost: h\r\r", "GET", "/lone", "HTTP/1.0", "h", 0},
        {"GET / HTTP/1.0\r\nContent-Length: -5\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
        // The end of input ends the headers as an empty line does.
        {"GET /eof HTTP/1.0\r\nHost: end\r\n", "GET", "/eof", "HTTP/1.0", "end", 0},
        {"GET / HTTP/1.0\r\nX-Binary: \x01\x7f\xfe\xff\r\n\r\n", "GET", "/", "HTTP/1.0", "", 0},
    };
    for (const Case& c : cases) {
        auto request = parse(c.text);
        EXPECT_EQ(request->getMethod().cString(), std::string(c.method)) << c.text;
        EXPECT_EQ(request->getURI().cString(), std::string(c.uri)) << c.text;
        EXPECT_EQ(request->getProtocol().cString(), std::string(c.protocol)) << c.text;
        EXPECT_EQ(request->getHost().cString(), std::string(c.host)) << c.text;
        EXPECT_EQ(request->getContentLength(), c.contentLength) << c.text;
    }
}

TEST(HTTPRequest, ParserMessages) {
    // A word counts when something follows it. "GET / HTTP/1.0" without a line end therefore lacks
    // its protocol, and "GET" alone lacks even its method, while "GET" with a line end gets as far
    // as the URI.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "method expected"},
        {"\r\n", "method expected"},
        {"GET\r\n", "URI expected"},
        // A word that the end of input cuts off is no word.
        {"GET", "method expected"},
        {"GET /\r\n", "protocol expected"},
        {"GET /a: HTTP/1.0\r\n", "protocol expected"},
        {"GET / HTTP/1.0 extra\r\n", "EOL expected"},
        {"GET / HTTP/1.0", "protocol expected"},
        {"GET / HTTP/1.0\r\nHost example\r\n\r\n", ": expected"},
        {"GET / HTTP/1.0\r\nHost\r\n\r\n", ": expected"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseError(c.text), c.message) << c.text;
}

TEST(HTTPRequest, OtherMethodsLeaveTheRestOfTheLineInTheStream) {
    BufferInputStream* in = nullptr;
    // For a method that is not one of the web, parsing stops right behind the word. Even the
    // separator is left: the next byte is the CR here and the blank for "qvbps rest". DELETE is
    // treated the same way, so its URI stays empty.
    auto request = parse("QVBP\r\nnoop\r\n", &in);
    EXPECT_EQ(request->getMethod().cString(), std::string("QVBP"));
    EXPECT_FALSE(request->isWebMethod());
    EXPECT_EQ(in->read(), '\r');
    request = parse("qvbps rest", &in);
    EXPECT_EQ(in->read(), ' ');
    request = parse("DELETE / HTTP/1.0\r\n\r\n", &in);
    EXPECT_EQ(request->getURI().cString(), std::string(""));
}

TEST(HTTPRequest, LongWordsAndManyWordsAreCut) {
    // With the slash the word has 1026 characters, and 1024 of them are kept. The protocol is
    // still found, so the surplus is read and dropped, not taken for the next word.
    std::string longWord(1025, 'a');
    auto request = parse("GET /" + longWord + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(request->getURI().length(), 1024);
    // 1001 words in a header: only 1000 count, and the line still ends where it ends.
    std::string words;
    for (int i = 0; i < 1001; i++)
        words += " de";
    request = parse("GET / HTTP/1.0\r\nAccept-Language:" + words + "\r\nHost: h\r\n\r\n");
    EXPECT_EQ(request->getLanguages().getCount(), AcceptLanguage::maxEntries);
    EXPECT_EQ(request->getHost().cString(), std::string("h"));
}

TEST(HTTPRequest, AClientThatStopsSendingIsNotWaitedForWithoutEnd) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The last header has no line end and the writing side stays open, so neither an empty line
    // nor the end of input can finish the parsing. What is left is the time limit.
    std::string head = "GET /slow HTTP/1.0\r\nHost: h\r\nX-Half: ";
    ASSERT_EQ(write(fds[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    InputStream in(fds[0]);
    auto begin = std::chrono::steady_clock::now();
    // Running out of the 300 ms is no error once the request line is complete: the finished
    // headers are kept.
    HTTPRequest request(&in, 300);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(request.getURI().cString(), std::string("/slow"));
    EXPECT_EQ(request.getHost().cString(), std::string("h"));
    // The lower bound is a little under the limit to allow for timer rounding; the upper one is
    // wide, so that a busy machine does not fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
    // Silent from the start: no method.
    InputStream silent(fds[0]);
    EXPECT_EQ(parseErrorOf([&] { HTTPRequest r(&silent, 100); }), "method expected");
    close(fds[0]);
    close(fds[1]);
}

// The URI has 2 + 5000 * 9 = 45002 characters, but every word between the colons is short, so the
// limit for one word does not stop it. The bound allows for one colon and one word of 1024
// characters beyond maxURILength.
TEST(HTTPRequest, ManyColonsDoNotGrowTheURIWithoutLimit) {
    std::string uri = "/a";
    for (int i = 0; i < 5000; i++)
        uri += ":bbbbbbbb";
    auto request = parse("GET " + uri + " HTTP/1.0\r\n\r\n");
    EXPECT_LE(request->getURI().length(), HTTPRequest::maxURILength + 1025);
    EXPECT_EQ(request->getProtocol().cString(), std::string("HTTP/1.0"));
}

TEST(HTTPRequest, TheBodyStaysInTheStream) {
    BufferInputStream* in = nullptr;
    auto request = parse("POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", &in);
    EXPECT_EQ(in->read(), 'a');
    // A lone CR before the body gives the first body byte back.
    request = parse("POST /x HTTP/1.0\rContent-Length: 3\r\rxyz", &in);
    EXPECT_EQ(in->read(), 'x');
}

TEST(AcceptLanguage, OrderAndQuality) {
    // Quality is a whole percentage: 0.75 becomes 75 and 00.05 becomes 5; without a q it is 100.
    // The list is sorted by falling quality, so fr with 75 passes en with 50.
    struct Case {
        const char* header;
        const char* expected;
    } cases[] = {
        {"de-de, en;q=0.5, fr;q=0.75", "de_DE:100 fr:75 en:50"},
        {"en;q=0", "en:0"},
        {"en;q=0.", "en:0"},
        {"en;q=1, de;q=1.0, fr;q=00.05", "en:100 de:100 fr:5"},
        // Equal quality keeps the order of the header.
        {"fr, de_AT;q=0.8, it, es;q=0.8", "fr:100 it:100 de_AT:80 es:80"},
        // Not languages: too short, not letters, a bad country.
        {"e, 1a, *, de-1x, en", "en:100"},
        // Four characters: no country, and the quality part starts at the third.
        {"de-d", "de:100"},
        {"EN-us", "en_US:100"},
    };
    for (const Case& c : cases) {
        auto request =
            parse(std::string("GET / HTTP/1.0\r\nAccept-Language: ") + c.header + "\r\n\r\n");
        EXPECT_EQ(languages(*request), c.expected) << c.header;
    }
    AcceptLanguage many;
    // Entries beyond the maximum are dropped without an error.
    for (int i = 0; i < 25; i++)
        many.add("de");
    EXPECT_EQ(many.getCount(), AcceptLanguage::maxEntries);
}

TEST(HTTPRequest, IfModifiedSince) {
    // A date that cannot be used gives 0, the same as no header. The unknown month shows the
    // fallback: 31 December 1999, 23:59:59, is 946684799, one second before the year 2000.
    struct Case {
        const char* value;
        long long expected;
    } cases[] = {
        {"Mon, 01 Mar 2004 00:00:00 GMT", 1078099200LL}, // the leap day of 2004 counted
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777LL},
        {"06 Nov 1994 08:49:37 GMT", 784111777LL}, // no day name
        {"Thu, 01 Jan 1970 00:00:01 GMT", 1LL},
        {"Fri, 31 Xyz 1999 23:59:59 GMT", 946684799LL}, // an unknown month is December
        {"Wed, 31 Dec 1969 23:59:59 GMT", 0LL},         // before 1970
        {"Mon, 01 Mar 2004 00:00", 0LL},                // ends early
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0LL},
        {"", 0LL},
    };
    for (const Case& c : cases) {
        auto request =
            parse(std::string("GET / HTTP/1.0\r\nIf-Modified-Since: ") + c.value + "\r\n\r\n");
        EXPECT_EQ(static_cast<long long>(request->getIfModifiedSince()), c.expected) << c.value;
    }
}

TEST(FormBody, Decoding) {
    // An ampersand becomes a line end, but an encoded %26 stays a plain ampersand in the value. In
    // "%41%e9%G1%4" the first gives A, the byte beyond ASCII and the bad hex digit give an
    // underscore each, and the cut-off %4 is left as it stands.
    struct Case {
        const char* body;
        const char* text;
    } cases[] = {
        {"a=1&b=2+3", "a=1\nb=2 3"},
        {"x=%41%e9%G1%4", "x=A__%4"},
        {"x=%7e%7E%2b%26", "x=~~+&"},
        {"x=%00y", "x=_y"}, // a NUL would end the text
        {"x=%", "x=%"},
        {"a=1\r\nb=2", "a=1\nb=2"},
        {"a=1\rb=2", "a=1\nb=2"},
        {"a=1\r+", "a=1\n+"}, // the byte after a lone CR is kept as it is
        {"a=1\r", "a=1\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        String text = HTTPServer::decodePostBody(c.body, static_cast<int>(strlen(c.body)));
        EXPECT_EQ(text.cString(), std::string(c.text)) << c.body;
    }
}
