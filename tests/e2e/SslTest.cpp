// The "QVBPS" entry: the command session over SSL, with the server's own key or a given ssl.pem.
#include "support/DaemonProcess.h"
#include "support/HttpClient.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"
#include "support/SslClient.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return std::string(name).substr(0, 64);
}

// The sanitizers of the test build report at exit, with a failing status.
void expectCleanExit(DaemonProcess& daemon) {
    int status = daemon.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(daemon.output().find("Sanitizer"), std::string::npos) << daemon.output();
}

TEST(SslEntry, EntryWordsAndWhatFollowsThem) {
    struct Case {
        const char* name;
        const char* method;
        const char* ssl;
        bool givenCertificate;
        const char* line;
        const char* acceptLog; // null: no handshake
        size_t tail = 0;       // length of a word after the method on the entry line
    } cases[] = {
        {"own key", "QVBPS", "true", false, "SSL: internal", "SSL_accept OK"},
        {"lower case", "qvbps", "true", false, "SSL: internal", "SSL_accept OK"},
        // More of the line than the plain stream takes at once: the rest, still unread,
        // must not reach the handshake either.
        {"long entry line", "QVBPS", "true", false, "SSL: internal", "SSL_accept OK", 20000},
        {"given ssl.pem", "QVBPS", "true", true, "SSL: JRE", "JRE SSL_accept OK"},
        {"SSL off", "qvbps", "false", false, "SSL: not available", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        sandbox.set("SSL", c.ssl);
        sandbox.writeConfig();
        std::string given = sandbox.configDir() + "/ssl.pem";
        if (c.givenCertificate)
            writeTestCertificate(given, "qvb-test-ssl");
        DaemonProcess daemon(sandbox);
        daemon.start();

        std::string method = c.method;
        if (c.tail > 0)
            method += " " + std::string(c.tail, 'x');
        SslClient client(sandbox.port(), method);
        EXPECT_EQ(client.sslLine(), c.line);
        ASSERT_EQ(client.secure(), c.acceptLog != nullptr);
        const Reply& greeting = client.greeting();
        ASSERT_EQ(greeting.final, "OK connected");
        ASSERT_FALSE(greeting.lines.empty());
        EXPECT_EQ(greeting.lines[0], "INFO QVBserver Pro " QVB_VERSION);
        if (client.secure()) {
            // The end of the entry line was plain text: it reached neither the handshake
            // nor the session, so no empty command is answered.
            EXPECT_EQ(client.entry().final, "");
            std::string own = sandbox.configDir() + "/ssl-key.pem";
            if (c.givenCertificate) {
                EXPECT_EQ(client.peerCommonName(), "qvb-test-ssl");
                EXPECT_FALSE(fileExists(own));
            } else {
                EXPECT_EQ(client.peerCommonName(), hostName());
                EXPECT_EQ(firstCertificatePem(readFile(own)), client.peerCertificatePem());
                struct stat st;
                ASSERT_EQ(stat(own.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
            }
        } else {
            EXPECT_EQ(client.entry().final, "ERR empty command");
        }
        EXPECT_EQ(client.command("setProtocol 5").final, "OK ");
        EXPECT_EQ(client.command("quit").final, "OK ");
        EXPECT_TRUE(client.closedByServer());

        if (c.acceptLog != nullptr) {
            EXPECT_TRUE(daemon.waitForText("Switching to SSL..."));
            EXPECT_TRUE(daemon.waitForText(std::string("L3 ") + c.acceptLog + "\n"));
        } else {
            EXPECT_EQ(daemon.output().find("Switching to SSL..."), std::string::npos);
        }
        EXPECT_TRUE(daemon.waitForText("connection terminated by client"));
        expectCleanExit(daemon);
    }
}

TEST(SslEntry, GarbageInsteadOfAClientHelloCostsOnlyThatConnection) {
    Sandbox sandbox;
    DaemonProcess daemon(sandbox);
    daemon.start();

    int fd = LineClient::connectTo(sandbox.port());
    ASSERT_GE(fd, 0);
    timeval limit{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string entry = "QVBPS\r\n";
    ASSERT_EQ(send(fd, entry.data(), entry.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(entry.size()));
    std::string line;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n')
        line += c;
    EXPECT_EQ(line, "SSL: internal");
    // Where a client sends its ClientHello, this one sends a web request.
    std::string garbage = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(garbage.size()));
    // The server gives up on the handshake and closes (after an alert, perhaps).
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the server did not close the connection";
    close(fd);
    EXPECT_TRUE(daemon.waitForText("Exception: SSL_accept failed ("));

    SslClient next(sandbox.port());
    EXPECT_EQ(next.greeting().final, "OK connected");
    EXPECT_EQ(next.command("quit").final, "OK ");
    EXPECT_TRUE(daemon.running());
    expectCleanExit(daemon);
}

// A browser asking for https opens with its TLS handshake, without an entry word: the
// port answers it whenever it offers SSL, and serves pages through the SSL layer.
TEST(SslEntry, ABrowserOpeningWithTlsGetsThePagesOverHttps) {
    for (bool ssl : {true, false}) {
        SCOPED_TRACE(ssl ? "SSL on" : "SSL off");
        Sandbox sandbox;
        sandbox.set("SSL", ssl ? "true" : "false");
        sandbox.installWebDirectory();
        sandbox.writeConfig();
        // Larger than a TLS record many times over, and not a repeating pattern.
        std::string big;
        for (int i = 0; big.size() < 300000; i++)
            big += std::to_string(i * 7919 % 100003) + (i % 17 == 0 ? "\n" : " ");
        std::ofstream(sandbox.path("http/big.txt"), std::ios::binary) << big;
        DaemonProcess daemon(sandbox);
        daemon.start();
        auto get = [&](const std::string& path, std::string* name = nullptr,
                       bool sameFlight = false) {
            return parseHttpResponse(httpsExchange(
                sandbox.port(), "GET " + path + " HTTP/1.0\r\nHost: localhost\r\n\r\n", name,
                sameFlight, std::chrono::seconds(10)));
        };
        if (!ssl) {
            // Nothing answers the handshake; the port goes on serving plain requests.
            EXPECT_THROW(get("/status.json"), std::runtime_error);
        } else {
            std::string name;
            HttpResponse status = get("/status.json", &name);
            EXPECT_EQ(status.status, 200) << status.head;
            EXPECT_NE(status.body.find("\"server\":\"QVBserver"), std::string::npos) << status.body;
            EXPECT_EQ(name, hostName());
            HttpResponse file = get("/big.txt");
            EXPECT_EQ(file.status, 200) << file.head;
            EXPECT_TRUE(file.body == big) << file.body.size() << " of " << big.size() << " bytes";
            EXPECT_EQ(get("/no-such-page.html").status, 404);
            // A page's links to the server itself keep https (its reload, the logo).
            HttpResponse page = get("/status.html?interval=5");
            EXPECT_EQ(page.status, 200) << page.head;
            EXPECT_NE(page.body.find("url=https://"), std::string::npos) << page.body;
            EXPECT_EQ(page.body.find("http://localhost"), std::string::npos) << page.body;
            // A request that came with the handshake's last message waits inside the SSL
            // layer, not on the descriptor: it is answered at once all the same.
            EXPECT_EQ(get("/status.json", nullptr, true).status, 200);
            EXPECT_TRUE(daemon.waitForText("HTTPS: SSL_accept OK"));
        }
        HttpResponse plain = httpRequest(sandbox.port(), "GET /status.json HTTP/1.0\r\n\r\n");
        EXPECT_EQ(plain.status, 200) << plain.head;
        EXPECT_TRUE(daemon.running());
        expectCleanExit(daemon);
    }
}

} // namespace
