// The status page, the status port and the configuration editor against the running
// daemon: what an administrator sees and changes with a browser.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/HttpClient.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <regex>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

class StatusPage : public DaemonFixture {
protected:
    void SetUp() override { sandbox.installWebDirectory(); }

    HttpResponse get(const std::string& uri, int port = 0) {
        return httpRequest(port != 0 ? port : sandbox.port(),
                           "GET " + uri + " HTTP/1.0\r\nHost: qvb.test\r\n\r\n");
    }
    HttpResponse post(const std::string& uri, const std::string& body) {
        return httpRequest(sandbox.port(), "POST " + uri + " HTTP/1.0\r\nHost: qvb.test\r\n" +
                                               "Content-Length: " + std::to_string(body.size()) +
                                               "\r\n\r\n" + body);
    }
    std::string password() const { return readFile(sandbox.path("etc/password")); }
    // The row of the writer table, from its number to its end.
    std::string writerRow(const std::string& page, int number) {
        size_t table = page.find("id=\"writers\"");
        size_t at = page.find(">" + std::to_string(number) + "</td>", table);
        if (table == std::string::npos || at == std::string::npos)
            return "";
        return page.substr(at, page.find("</tr>", at) - at);
    }
    std::string configFile() const { return readFile(sandbox.configFile()); }
    // What the configuration page says is in force.
    bool active(const std::string& setting) {
        return get("/config.html").body.find(setting + "<br>") != std::string::npos;
    }
};

} // namespace

TEST_F(StatusPage, ShowsTheDrivesTheHistoryAndEscapesClientTexts) {
    writeFile(sandbox.path("log/sessions"),
              "20261220 09:15:02 alice 00:00:12 00:05:40 734003200 S OK\n"
              "20261220 11:40:51 <script>alert(1)</script> 00:00:03 00:01:35 1048576 S "
              "Write_error\n");
    start();
    HttpResponse page = get("/status.html");
    ASSERT_EQ(page.status, 200) << page.head;
    // Both emulated drives, free; the history newest first, its markup as text.
    EXPECT_NE(page.body.find(">QVBSIM CD-RW CW-5280 1.00<"), std::string::npos);
    EXPECT_NE(page.body.find(">QVBSIM DVD+-RW DW-1640 1.00<"), std::string::npos);
    // Beside the fixed cells the queue's length, empty while nobody waits.
    EXPECT_NE(page.body.find(">free</td><td bgcolor=\"#FFFFFF\">&nbsp;</td><td "
                             "bgcolor=\"#FFFFFF\">&nbsp;</td></tr><tr><td "
                             "bgcolor=\"#FFFFFF\">2</td>"),
              std::string::npos);
    // Dates as dates, and the kind of each job.
    EXPECT_NE(page.body.find(">2026-12-20</td>"), std::string::npos);
    EXPECT_NE(page.body.find("<th>Kind</th>"), std::string::npos);
    EXPECT_NE(page.body.find(">data</td>"), std::string::npos);
    size_t bob = page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;");
    ASSERT_NE(bob, std::string::npos) << page.body;
    EXPECT_LT(bob, page.body.find(">alice<"));
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_NE(page.body.find("Write error"), std::string::npos);
    EXPECT_NE(page.body.find(">700 MB<"), std::string::npos);
    EXPECT_EQ(page.body.find("<i18n>"), std::string::npos);
}

TEST_F(StatusPage, TheStatusPortRedirectsEveryRequestToTheStatusPage) {
    int statusPort = Sandbox::freePort();
    sandbox.set("statusPortNo", std::to_string(statusPort));
    sandbox.set("debug", "StatusServer");
    start();
    ASSERT_TRUE(waitFor([&] { return LineClient::canConnect(statusPort); }));
    std::string main = std::to_string(sandbox.port());

    // A peer that connects and sends nothing costs only its own connection.
    int silent = LineClient::connectTo(statusPort);
    ASSERT_GE(silent, 0);

    HttpResponse r = httpRequest(statusPort, "GET /any/where?x=1 HTTP/1.0\r\n"
                                             "Host: burner.example:8080\r\n\r\n");
    EXPECT_EQ(r.status, 301) << r.head;
    EXPECT_EQ(headerValue(r, "Location"), "http://burner.example:" + main + "/status.html");
    EXPECT_NE(r.body.find("Error 301: Moved Permanently"), std::string::npos);
    // Without a Host header the address the request reached stands for the host.
    r = httpRequest(statusPort, "HEAD / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(headerValue(r, "Location"), "http://127.0.0.1:" + main + "/status.html");
    // A request that cannot be parsed is dropped and the next one is served.
    httpExchange(statusPort, "\r\n");
    EXPECT_EQ(get("/", statusPort).status, 301);
    close(silent);
    EXPECT_TRUE(daemon->waitForText("StatusServer Status-Request 5 accepted"));
    EXPECT_TRUE(daemon->waitForText("StatusServer Exception: "));
}

TEST_F(StatusPage, TheEditorTakesValuesOverWithTheRightPasswordOnly) {
    sandbox.installWebDirectory();
    sandbox.addRawLine("# the administrator's note");
    start();
    // The configuration page names every feature the General page sets.
    std::string shown = get("/config.html").body;
    for (const char* item : {"oggDecoding = ", "DVDSupport = ", "SSL = ", "MP3decoding = "})
        EXPECT_NE(shown.find(item), std::string::npos) << item << shown;
    std::string right = password();
    ASSERT_EQ(right.size(), 8u);
    ASSERT_TRUE(active("maxOpenConnections = 10"));
    std::string before = configFile();

    // A wrong password: the page says so and nothing changes.
    HttpResponse r = post("/config/general.html", "password=WRONGPWD&maxOpenConnections=7");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<font color=\"#FF0000\">Invalid password</font>"), std::string::npos);
    EXPECT_EQ(r.body.find("Written to"), std::string::npos);
    EXPECT_EQ(configFile(), before);
    // A value that does not parse changes nothing either.
    post("/config/general.html", "password=" + right + "&maxOpenConnections=seven");
    EXPECT_EQ(configFile(), before);
    EXPECT_TRUE(active("maxOpenConnections = 10"));

    // The right password: the file is rewritten, and with no session open the reload
    // runs at once and applies it.
    r = post("/config/general.html", "password=" + right + "&maxOpenConnections=7");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("Invalid password"), std::string::npos);
    EXPECT_NE(r.body.find("Written to <code>" + sandbox.configFile() + "</code>."),
              std::string::npos)
        << r.body;
    std::string after = configFile();
    EXPECT_NE(after.find("\nmaxOpenConnections=7\n"), std::string::npos) << after;
    // What the reload found out about the installed tools is no setting of the file.
    EXPECT_EQ(after.find("cdrecordWantsTAO"), std::string::npos) << after;
    EXPECT_EQ(after.find("gracetime"), std::string::npos) << after;
    EXPECT_NE(after.find("# the administrator's note\n"), std::string::npos);
    EXPECT_TRUE(active("maxOpenConnections = 7"));
    EXPECT_EQ(get("/status.html").body.find("Reload config pending"), std::string::npos);
    EXPECT_EQ(password(), right);
    EXPECT_EQ(daemon->output().find(right), std::string::npos);
}

// Whoever knows the editor password does not choose what the server runs: program
// paths are shown but stay as the file sets them.
TEST_F(StatusPage, TheEditorShowsProgramPathsButDoesNotChangeThem) {
    start();
    std::string before = configFile();
    HttpResponse r = post("/config/tools.html", "password=" + password() +
                                                    "&soxPath=/tmp/evil&rootGatePath=/tmp/evil"
                                                    "&cdrecordSimulationPath=/tmp/evil"
                                                    "&maxOpenConnections=9");
    EXPECT_EQ(r.status, 200);
    std::string after = configFile();
    EXPECT_EQ(after.find("/tmp/evil"), std::string::npos) << after;
    EXPECT_NE(after.find("\nmaxOpenConnections=9\n"), std::string::npos) << after;
    EXPECT_TRUE(active("maxOpenConnections = 9"));
    std::string page = get("/config/tools.html").body;
    EXPECT_EQ(page.find("name=\"soxPath\""), std::string::npos) << page;
    EXPECT_NE(page.find("readonly"), std::string::npos);
}

// Wrong passwords wait for their answer without holding the editor: the right post of
// the administrator goes through meanwhile.
TEST_F(StatusPage, WrongPasswordsDoNotHoldUpTheRightOne) {
    start();
    std::string right = password();
    std::vector<std::thread> guesses;
    for (int i = 0; i < 8; i++)
        guesses.emplace_back([&, i] {
            post("/config/general.html",
                 "password=WRONG" + std::to_string(i) + "&maxOpenConnections=3");
        });
    // The first guess has been refused (each waits a second for its answer; before,
    // each held the editor for that second, and the right post waited for all).
    EXPECT_TRUE(daemon->waitForText("HTTPServer::run(): Invalid password"));
    auto begin = std::chrono::steady_clock::now();
    HttpResponse r = post("/config/general.html", "password=" + right + "&maxOpenConnections=8");
    auto took = std::chrono::steady_clock::now() - begin;
    for (std::thread& t : guesses)
        t.join();
    EXPECT_EQ(r.body.find("Invalid password"), std::string::npos);
    EXPECT_TRUE(active("maxOpenConnections = 8"));
    // Before, seven more seconds at least.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
}

TEST_F(StatusPage, APasswordChangeTakesEffectAndTheOldOneIsRefused) {
    start();
    std::string old = password();
    HttpResponse r = post("/config/password.html",
                          "newPassword=Fresh+one&newPassword2=Fresh+two&password=" + old);
    EXPECT_NE(r.body.find("Do not match"), std::string::npos);
    EXPECT_EQ(password(), old);

    post("/config/password.html", "newPassword=Fresh+one&newPassword2=Fresh+one&password=" + old);
    EXPECT_EQ(password(), "Fresh one");
    r = post("/config/general.html", "password=" + old + "&maxOpenConnections=5");
    EXPECT_NE(r.body.find("Invalid password"), std::string::npos);
    EXPECT_TRUE(active("maxOpenConnections = 10"));
    post("/config/general.html", "password=Fresh+one&maxOpenConnections=5");
    EXPECT_TRUE(active("maxOpenConnections = 5"));
    EXPECT_EQ(daemon->output().find("Fresh"), std::string::npos);
}

TEST_F(StatusPage, TheReloadWaitsForTheLastSession) {
    start();
    std::string right = password();
    {
        LineClient client(sandbox.port());
        ASSERT_EQ(client.greeting().final, "OK connected");
        post("/config/general.html", "password=" + right + "&maxOpenConnections=6");
        EXPECT_NE(configFile().find("\nmaxOpenConnections=6\n"), std::string::npos);
        EXPECT_TRUE(active("maxOpenConnections = 10"));
        EXPECT_NE(get("/status.html").body.find("Reload config pending"), std::string::npos);
        client.command("quit");
    }
    EXPECT_TRUE(waitFor([&] { return active("maxOpenConnections = 6"); }));
    EXPECT_EQ(get("/status.html").body.find("Reload config pending"), std::string::npos);
}

// While the configuration has an error the status page retries the reload, but at most
// once in errorReloadSeconds; the views in between show the last result and cost no
// reload.
TEST_F(StatusPage, ViewingTheStatusPageRetriesAFailedReloadAtItsPace) {
    std::string spool = sandbox.path("spool");
    std::filesystem::remove_all(spool);
    sandbox.set("errorReloadSeconds", "3");
    start();
    auto reloads = [&] {
        std::string out = daemon->output();
        int n = 0;
        for (size_t at = out.find("Config::reload() started"); at != std::string::npos;
             at = out.find("Config::reload() started", at + 1))
            n++;
        return n;
    };
    HttpResponse page = get("/status.html");
    EXPECT_NE(page.body.find("<h2>Server Configuration Error</h2>\n<h3>spoolDir " + spool +
                             " does not exist</h3>"),
              std::string::npos)
        << page.body;
    int afterFirst = reloads();
    std::filesystem::create_directories(spool);
    std::filesystem::permissions(spool, std::filesystem::perms::owner_all);
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; i++)
        get("/status.html");
    page = get("/status.html");
    if (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2)) {
        // Within the pause: the last result, and not one reload more.
        EXPECT_NE(page.body.find("Server Configuration Error"), std::string::npos);
        EXPECT_EQ(reloads(), afterFirst);
    }
    // Once the pause is over a view runs the reload, before the page is built.
    EXPECT_TRUE(waitFor(
        [&] {
            page = get("/status.html");
            return page.body.find("Server Configuration Error") == std::string::npos;
        },
        std::chrono::seconds(15)))
        << page.body;
    EXPECT_NE(page.body.find("QVBSIM"), std::string::npos);
}

TEST_F(StatusPage, AConfigurationErrorIsShownOnceOutsideTheTables) {
    sandbox.installWebDirectory();
    sandbox.set("cdrecordSimulationPath", sandbox.path("missing-cdrecord"));
    start();
    std::string page = get("/status.html").body;
    // One box, the whole one with its help, and none in the connections table.
    size_t first = page.find("Server Configuration Error");
    ASSERT_NE(first, std::string::npos) << page;
    EXPECT_EQ(page.find("Server Configuration Error", first + 1), std::string::npos) << page;
    size_t box = page.find("<section class=\"card config-error\">");
    EXPECT_LT(box, first);
    size_t connections = page.find("id=\"connections\"");
    ASSERT_NE(connections, std::string::npos);
    EXPECT_EQ(page.find("<h2>Server Configuration Error</h2>", connections), std::string::npos);
    // The drive table says why it is empty.
    EXPECT_NE(page.find("No drive is known while the configuration has an error"),
              std::string::npos)
        << page;
    // Other pages keep the header's box.
    EXPECT_NE(get("/about.html").body.find("Server Configuration Error"), std::string::npos);
}

TEST_F(StatusPage, ASupportPostRetriesAFailedReload) {
    std::string spool = sandbox.path("spool");
    std::filesystem::remove_all(spool);
    start();
    // Without a spool there is no store.
    EXPECT_NE(get("/config.html").body.find("Server Configuration Error"), std::string::npos);
    std::filesystem::create_directories(spool);
    std::filesystem::permissions(spool, std::filesystem::perms::owner_all);
    HttpResponse r = post("/config/support.html", "password=" + password());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("Server Configuration Error"), std::string::npos) << r.body;
    EXPECT_NE(get("/status.html").body.find(">0 projects<"), std::string::npos);
}

TEST_F(StatusPage, DriveSpeedsAreChosenInTheEditorAndWrittenPerDrive) {
    start();
    const std::string dvd = "device.QVBSIMDVD+-RWDW-1640-1";
    std::string page = get("/config/writers.html").body;
    size_t select = page.find("<select name=\"" + dvd + ".DVD+R\" size=\"1\">");
    ASSERT_NE(select, std::string::npos) << page;
    // Writing a DVD goes up to 16x.
    std::string choices = page.substr(select, page.find("</select>", select) - select);
    EXPECT_NE(choices.find(">16x<"), std::string::npos);
    EXPECT_EQ(choices.find(">20x<"), std::string::npos);

    // As a browser sends it: "+" in a field name travels as %2B.
    std::string name = "device.QVBSIMDVD%2B-RWDW-1640-1";
    post("/config/writers.html", name + ".CD-R=16&" + name + ".DVD%2BR=0&password=" + password());
    std::string file = configFile();
    EXPECT_NE(file.find("\n" + dvd + ".CD-R=16\n"), std::string::npos) << file;
    page = get("/config/writers.html").body;
    select = page.find("<select name=\"" + dvd + ".CD-R\"");
    ASSERT_NE(select, std::string::npos);
    EXPECT_NE(page.find("value=\"16\" selected>16x", select), std::string::npos);
    select = page.find("<select name=\"" + dvd + ".DVD+R\"");
    choices = page.substr(select, page.find("</select>", select) - select);
    EXPECT_EQ(choices.find("selected"), std::string::npos) << choices;
}

TEST_F(StatusPage, FollowsAJobFromTheReservationToTheHistory) {
    // One CD writer; the tray opens for the client's medium; writing takes a few seconds.
    Drives drives(sandbox.drives().dir());
    std::string cd = drives.device("cd");
    sandbox.set("devices", cd + "(" + cd + ")");
    sandbox.set("ejectOnReservation", "true");
    sandbox.set("gracetime", "0");
    sandbox.addEnvironment("QVBSIM_RATE=1024");
    start();

    LineClient client(sandbox.port(), LineClient::Entry::qvbp, std::chrono::seconds(120));
    ASSERT_EQ(client.command("setProtocol 5").final, "OK ");
    ASSERT_EQ(client.command("user noID <b>tester</b>").final, "OK ");
    ASSERT_EQ(client.command("newSession").final, "OK ");
    std::string data(1536 * 1024, 'd');
    client.sendRaw("putFile big.bin " + std::to_string(data.size()) + " 644 1000\n" + data);
    ASSERT_EQ(client.readReply().final, "OK file stored");
    client.sendRaw("burnSession\n");
    bool reserved = false;
    for (std::string line; !reserved && client.readLine(line);)
        reserved = line.rfind("HINT writer reserved", 0) == 0;
    ASSERT_TRUE(reserved);

    // Reserved by the waiting client, whose name is shown as text, for ten minutes.
    std::string row = writerRow(get("/status.html").body, 1);
    EXPECT_NE(row.find("reserved by &lt;b&gt;tester&lt;/b&gt;@127.0.0.1</td>"), std::string::npos)
        << row;
    EXPECT_TRUE(std::regex_search(row, std::regex(">00:(10:00|09:5[0-9])<"))) << row;
    EXPECT_EQ(get("/status.html").body.find("<b>tester"), std::string::npos);

    // With the medium in, the drive works and shows how far it is.
    drives.insertBlank("cd", "CD-R");
    EXPECT_TRUE(waitFor(
        [&] {
            row = writerRow(get("/status.html").body, 1);
            return std::regex_search(
                row, std::regex(">(creating image \\(mkisofs\\)|writing "
                                "\\(cdrecord\\))</td><td [^>]*>&nbsp;[0-9]+%</td><td [^>]*>"
                                "&nbsp;</td>$"));
        },
        std::chrono::seconds(60)))
        << row;
    EXPECT_EQ(client.readReply().final, "OK cdrecord success");

    // The job record reached the history at once: one session since start.
    std::string page = get("/status.html").body;
    EXPECT_NE(writerRow(page, 1).find(">free</td>"), std::string::npos);
    size_t history = page.find("id=\"history\"");
    ASSERT_NE(history, std::string::npos);
    EXPECT_NE(page.find(">&lt;b&gt;tester&lt;/b&gt;@127.0.0.1<", history), std::string::npos)
        << page.substr(history);
    EXPECT_NE(page.find(">OK<", history), std::string::npos);
    EXPECT_TRUE(std::regex_search(page, std::regex(">Sessions</td><td [^>]*>1</td><td [^>]*>1<")))
        << page;
}
