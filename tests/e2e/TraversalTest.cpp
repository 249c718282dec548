// Every name a client can send, tried with "..", absolute paths, encoded separators,
// links planted beside it and names too long for the system: nothing outside the
// directory a name belongs to is read or written, also after a restart.
#include "protocol/Accounts.h"
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/HttpClient.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string secret = "SECRET-OUTSIDE";
const std::string refused = "ERR file name contains /../";

// A command and the final reply it must get ("" when any refusal will do, as for names
// that are only too long).
struct Case {
    std::string line;
    std::string reply;
};

class Traversal : public DaemonFixture {
protected:
    void SetUp() override {
        writeFile(sandbox.configDir() + "/accounts", std::string("anna:") +
                                                         Accounts::hash("secret").cString() +
                                                         ":anna@example.org\n");
        // What must stay untouched and unread: a directory beside the installation's
        // own, the export area (read only for clients) and another user's session.
        fs::create_directories(sandbox.path("outside/sub"));
        writeFile(sandbox.path("outside/secret.txt"), secret);
        fs::create_directories(sandbox.path("export/pub"));
        writeFile(sandbox.path("export/pub/offered.txt"), "offered");
        // A link planted in the export area, leading out of it.
        fs::create_symlink(sandbox.path("outside"), sandbox.path("export/out"));
        fs::create_directories(sandbox.path("http"));
        writeFile(sandbox.path("http/index.html"), "<p>home</p>");
        fs::create_directories(sandbox.path("http/named"));
        writeFile(sandbox.path("http/named/index.html"), "<p>named</p>");
    }
    void remember() {
        outsideBefore = treeSnapshot(sandbox.path("outside"));
        exportBefore = treeSnapshot(sandbox.path("export"));
    }
    void expectUntouched(const std::string& after) {
        EXPECT_EQ(treeSnapshot(sandbox.path("outside")), outsideBefore) << after;
        EXPECT_EQ(treeSnapshot(sandbox.path("export")), exportBefore) << after;
        for (const char* name : {"evil", "etc/evil", "spool/evil", "log/evil", "projects/evil"})
            EXPECT_FALSE(fileExists(sandbox.path(name))) << name << " after " << after;
        EXPECT_FALSE(fileExists("/tmp/evil-traversal")) << after;
    }
    std::unique_ptr<LineClient> anna(int protocol, const std::string& session = "work") {
        auto client = std::make_unique<LineClient>(sandbox.port());
        EXPECT_EQ(client->command("setProtocol " + std::to_string(protocol)).final, "OK ");
        EXPECT_EQ(client->command("login anna secret").final, "OK LOGIN completed");
        EXPECT_EQ(client->command("newSession " + session).final, "OK ");
        return client;
    }
    // Runs the cases; a refused upload gets no data, an accepted one its bytes.
    void run(LineClient& client, const std::vector<Case>& cases, const std::string& label) {
        for (const Case& c : cases) {
            Reply r = client.command(c.line);
            if (!c.reply.empty()) {
                EXPECT_EQ(r.final, c.reply) << label << ": " << c.line;
            }
            for (const std::string& line : r.lines)
                EXPECT_EQ(line.find(secret), std::string::npos) << c.line;
            EXPECT_EQ(r.final.find("outside"), std::string::npos) << c.line;
            ASSERT_EQ(client.command("noop").final, "OK ") << label << ": after " << c.line;
            expectUntouched(label + ": " + c.line);
        }
    }

    std::map<std::string, std::string> outsideBefore, exportBefore;
};

// The same escapes written in the encodings of the two protocol ranges.
std::vector<Case> nameCases(const std::string& dots, const std::string& slash) {
    std::string up = dots + slash + dots + slash;
    return {
        {"putFile " + up + "evil 0 644 0", refused},
        {"putFileStart " + up + "evil", refused},
        {"putDummy " + up + "evil 100 644 0 text", refused},
        {"mkdir " + up + "evil 755 0", refused},
        {"mkdir a" + slash + dots + slash + dots + slash + dots + slash + "evil 755 0", refused},
        {"remove " + up + "outside", refused},
        {"remove " + dots, refused},
        {"linkFile " + up + "outside" + slash + "secret.txt x", refused},
        {"linkFile pub " + up + "evil", refused},
        {"linkTrack " + up + "outside" + slash + "secret.txt wav", refused},
        {"list " + up + "outside", refused},
        {"stat " + up + "outside" + slash + "secret.txt", refused},
        {"loadProject " + up + "outside" + slash + "secret.txt", refused},
        {"saveProject " + up + "evil", refused},
        {"setBootImage " + up + "outside" + slash + "secret.txt", refused},
    };
}

} // namespace

TEST_F(Traversal, CommandNamesStayInTheirDirectories) {
    start();
    remember();
    // Protocol 5 decodes "%XX", protocol 1 takes "\" escapes.
    auto modern = anna(5);
    run(*modern, nameCases("..", "/"), "plain");
    run(*modern, nameCases("%2E%2E", "%2F"), "percent");
    run(*modern, nameCases("%2e.", "%2f"), "mixed");
    auto old = anna(1, "old");
    run(*old, nameCases("\\.\\.", "\\/"), "backslash");

    // Long, but within a command line: the names the system takes at their longest.
    std::string longName(900, 'a');
    std::string deep;
    while (deep.size() < 880)
        deep += "d/";
    std::vector<Case> others = {
        // Absolute names are relative to the directory they belong to.
        {"putFile /tmp/evil-traversal 0 644 0", "OK file stored"},
        {"mkdir /tmp/evil-dir 755 0", "OK directory created"},
        {"stat /etc/passwd", "ERR The file /etc/passwd does not exist on the server"},
        {"linkFile /etc/passwd x", "ERR The file /etc/passwd does not exist on the server"},
        {"list /", "OK list done"},
        {"loadProject /etc/passwd", ""},
        // Session names and ids are made plain names of the spool.
        {"getSessionInfo ../../outside", "OK "},
        {"newSession ../../evil", "OK "},
        {"newSession /tmp/evil-traversal", "OK "},
        {"newSession %2E%2E", "OK "},
        {"newSession " + longName, "OK "},
        // Long names: stored where they belong or refused, never a way out.
        {"putFile " + longName + " 0 644 0", ""},
        {"putFile " + deep + "../../../../evil 0 644 0", refused},
        {"mkdir " + deep + "e 755 0", ""},
        {"remove " + deep, ""},
        {"saveProject " + deep + "..", refused},
    };
    run(*modern, others, "others");
    EXPECT_TRUE(fileExists(sandbox.path("spool/anna-_tmp_evil_traversal")));
    EXPECT_TRUE(fileExists(sandbox.path("spool/anna-.._.._evil")));
    EXPECT_FALSE(fileExists("/tmp/evil-dir"));

    // Identities of clients without an account name their directories escaped.
    LineClient anonymous(sandbox.port());
    EXPECT_EQ(anonymous.command("setProtocol 5").final, "OK ");
    EXPECT_EQ(anonymous.command("system ../../.. x").final, "OK ");
    EXPECT_EQ(anonymous.command("user ../../evil noID").final, "OK ");
    run(anonymous,
        {{"newSession", "OK "},
         {"putFile ok.txt 0 644 0", "OK file stored"},
         {"listProjects", ""},
         {"unknownCommand ../../evil", "ERR unknown command"}},
        "anonymous");
    expectUntouched("anonymous");
}

TEST_F(Traversal, LinksInTheExportAreaAndTheSessionAreNoWayToWrite) {
    start();
    remember();
    auto client = anna(5);
    // A link to the export area's outward link, then writes through it.
    run(*client,
        {{"linkFile out x", "OK file linked"},
         {"linkFile pub p", "OK file linked"},
         {"putFile x/evil 0 644 0", "ERR file name contains link"},
         {"putFile p/evil 0 644 0", "ERR file name contains link"},
         {"putFileStart x/sub/evil", "ERR file name contains link"},
         {"putDummy x/evil 100 644 0 text", "ERR file name contains link"},
         {"mkdir x/evil 755 0", "ERR file name contains link"},
         {"mkdir p//evil 755 0", "ERR file name contains link"},
         {"remove x/secret.txt", "ERR file name contains link"},
         {"remove p/offered.txt", "ERR file name contains link"},
         {"linkFile pub x/evil", "ERR file name contains link"},
         // The link itself may go: that removes the link, not what it names.
         {"remove p", "OK file removed"}},
        "links");

    // After a restart the reopened session writes into a new data directory.
    daemon->signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(daemon->waitForExit(status, 20s));
    daemon->start();
    LineClient again(sandbox.port());
    EXPECT_EQ(again.command("setProtocol 5").final, "OK ");
    EXPECT_EQ(again.command("login anna secret").final, "OK LOGIN completed");
    run(again,
        {{"openSession work", "OK "},
         {"putFile x/evil 0 644 0", "OK file stored"},
         {"mkdir x/more 755 0", "OK directory created"},
         {"remove x", "OK file removed"},
         {"putFile ../evil 0 644 0", refused}},
        "after restart");
    EXPECT_TRUE(fs::is_symlink(sandbox.path("spool/anna-work/track001/x")));
}

TEST_F(Traversal, WebPathsServeOnlyTheirRoot) {
    std::string cgi = sandbox.path("cgi");
    fs::create_directories(cgi + "/cgi-bin");
    sandbox.addEnvironment("CGIDIR=" + cgi);
    start();
    remember();
    struct WebCase {
        std::string request;
        int status;
    } cases[] = {
        {"GET /../outside/secret.txt HTTP/1.0\r\n\r\n", 404},
        {"GET /named/../../outside/secret.txt HTTP/1.0\r\n\r\n", 404},
        {"GET /%2e%2e/outside/secret.txt HTTP/1.0\r\n\r\n", 404},
        {"GET /%2E%2E%2Foutside%2Fsecret.txt HTTP/1.0\r\n\r\n", 404},
        {"GET //etc/passwd HTTP/1.0\r\n\r\n", 404},
        {"GET " + sandbox.path("outside/secret.txt") + " HTTP/1.0\r\n\r\n", 404},
        {"GET http://x/../outside/secret.txt HTTP/1.0\r\n\r\n", 404},
        {"HEAD /.. HTTP/1.0\r\n\r\n", 404},
        {"GET /" + std::string(1020, 'x') + "/../secret.txt HTTP/1.0\r\n\r\n", 404},
        // Host names pick a root only when they are plain names of the web directory.
        {"GET /secret.txt HTTP/1.0\r\nHost: ../outside\r\n\r\n", 404},
        {"GET /secret.txt HTTP/1.0\r\nHost: ..\r\n\r\n", 404},
        {"GET /secret.txt HTTP/1.0\r\nHost: %2e%2e%2foutside\r\n\r\n", 404},
        {"GET /secret.txt HTTP/1.0\r\nHost: " + sandbox.path("outside") + "\r\n\r\n", 404},
        {"GET /index.html HTTP/1.0\r\nHost: named\r\n\r\n", 200},
        // Programs come from the program directory alone.
        {"POST /cgi-bin/../../bin/sh HTTP/1.0\r\n\r\n", 404},
        {"POST /cgi-bin/%2e%2e/%2e%2e/bin/sh HTTP/1.0\r\n\r\n", 501},
        {"POST /cgi-bin//bin/sh HTTP/1.0\r\n\r\n", 501},
        {"POST /cgi-bin/" + sandbox.path("outside/secret.txt") + " HTTP/1.0\r\n\r\n", 501},
        {"POST /config/../../outside/secret.txt HTTP/1.0\r\n\r\n", 404},
    };
    for (const WebCase& c : cases) {
        HttpResponse r = httpRequest(sandbox.port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.request;
        EXPECT_EQ(r.body.find(secret), std::string::npos) << c.request;
    }
    EXPECT_EQ(httpRequest(sandbox.port(), "GET / HTTP/1.0\r\nHost: named\r\n\r\n").body,
              "<p>named</p>");
    expectUntouched("web");
}
