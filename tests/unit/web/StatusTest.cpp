// The status history, the totals and the HTML fragments of the status page, built in
// this process from a history file and a writer status table the test sets.
#include "web/Status.h"

#include "config/Config.h"
#include "protocol/History.h"
#include "support/TestInstallation.h"
#include "writers/WriterState.h"
#include "writers/WriterStatus.h"

#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// Checks the HTML fragments of the status page as text. Jobs reach the global theStatus in three
// ways: from a history file, through announceJobRecord() once startStatus() has run, or directly
// by addSession(); the session and statistics tables then show them. Drive rows are drawn from
// theConfig.writers and the writerStatus table, which the tests fill by hand. Each fragment comes
// back as a heap String, which take() copies and frees. Since these objects are global, a test
// must undo what it sets, apart from what TearDown resets.
std::string take(String* heap) {
    std::unique_ptr<String> guard(heap);
    return heap->cString();
}

int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        n++;
    return n;
}

// A history line as the job record writes it.
std::string historyLine(const std::string& user, long long bytes, const std::string& result) {
    // Fields are separated by blanks, so result and project texts use an underscore for a blank
    // inside them. The size is given in bytes, though the tables show KB or MB.
    return "20240105 08:03:09 " + user + " 00:00:01 00:02:00 " + std::to_string(bytes) + " data " +
           result + " from_a to_b label contents\n";
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override { theStatus.clear(); }
    void TearDown() override {
        theStatus.clear();
        // startStatus() makes theStatus listen to job records. Without this reset, a job announced
        // by a later test would still land in it.
        setJobRecordListener(nullptr);
    }

    void configure(const std::string& settings) { installation.configure(settings); }

    TestInstallation installation{"qvbstatus"};
};

} // namespace

TEST_F(StatusTest, TheRingKeepsTheLast100LinesAndTheTableShowsTheNewestFirst) {
    configure("historyLength = 10\n");
    std::string file;
    // Of 150 jobs the ring keeps 51 to 150. With historyLength 10 the table shows 141 to 150,
    // hence the checks that user141 is there and user140 is not.
    for (int i = 1; i <= 150; i++)
        file += historyLine("user" + std::to_string(i), 2048 * 1024, "OK");
    // The word "many" stands where the size belongs, so the line is no valid record. It is skipped
    // and takes no number: the newest row is still 150.
    file += "20240105 08:03:09 broken 00:00:01 00:02:00 many data OK\n";
    installation.write("sessions", file);
    theStatus.readHistory(installation.file("sessions").c_str());

    std::string table = take(theStatus.sessionsTable());
    // Heading cells are th, so this pattern counts the rows of jobs alone.
    EXPECT_EQ(count(table, "<tr><td"), 10);
    size_t newest = table.find(">user150<");
    ASSERT_NE(newest, std::string::npos);
    EXPECT_LT(newest, table.find(">user149<"));
    EXPECT_NE(table.find(">user141<"), std::string::npos);
    EXPECT_EQ(table.find(">user140<"), std::string::npos);
    EXPECT_EQ(table.find("broken"), std::string::npos);
    EXPECT_NE(table.find("<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">150</td>"),
              std::string::npos);

    // The history is not read again: historyLength limits what is shown, not what is kept. At 500
    // the size of the ring is the limit, and 100 rows appear.
    configure("historyLength = 500\n");
    table = take(theStatus.sessionsTable());
    EXPECT_EQ(count(table, "<tr><td"), 100);
    EXPECT_NE(table.find(">user51<"), std::string::npos);
    EXPECT_EQ(table.find(">user50<"), std::string::npos);

    // What the file held counts as earlier sessions: 150 of 2 MB each.
    std::string statistics = take(theStatus.statisticsTable());
    EXPECT_NE(statistics.find("Sessions</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground"
                              "</i18n>\">0</td><td bgcolor=\"<i18n>colorTableCellBackground"
                              "</i18n>\">150</td>"),
              std::string::npos)
        << statistics;
}

TEST_F(StatusTest, RowsShowSizesUsersAndProjectTextsAsConfigured) {
    // MB begins above 1024 KB and is cut to a whole number: 1024 stays "1024 KB", while 1025 /
    // 1024 is shown as "1 MB".
    struct Case {
        const char* settings;
        long long kb;
        const char* size;
        const char* user;
        bool projectCells;
    } cases[] = {
        {"", 800, ">800 KB<", ">alice@10.0.0.7<", false},
        {"", 2048, ">2 MB<", ">alice@10.0.0.7<", false},
        {"", 1025, ">1 MB<", ">alice@10.0.0.7<", false},
        {"showUsers = off\n", 1024, ">1024 KB<", "><i18n>anonymous</i18n><", false},
        {"askForProjectInfo = on\n", 1, ">1 KB<", ">alice@10.0.0.7<", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + std::to_string(c.kb));
        // Leaves the row of this case alone in the table; the row of an earlier case could
        // otherwise satisfy a search.
        theStatus.clear();
        configure(c.settings);
        theStatus.addSession("20240105", "08:03:09", "alice@10.0.0.7", c.kb, "write error", "Ann",
                             "Bob", "Backup", "photos");
        std::string table = take(theStatus.sessionsTable());
        EXPECT_NE(table.find(c.size), std::string::npos) << table;
        EXPECT_NE(table.find(c.user), std::string::npos) << table;
        EXPECT_NE(table.find(">write error<"), std::string::npos);
        // Cell and heading have to appear together, or the columns of the table would not line up.
        EXPECT_EQ(table.find(">photos<") != std::string::npos, c.projectCells);
        EXPECT_EQ(table.find("<i18n>Contents</i18n>") != std::string::npos, c.projectCells);
    }
}

TEST_F(StatusTest, ClientTextsReachThePageEscaped) {
    configure("askForProjectInfo = on\n");
    // User, result and project texts come from the client, so one of each carries markup. All of
    // &, <, > and the double quote must reach the page as entities.
    theStatus.addSession("20240105", "08:03:09", "<script>alert(1)</script>@h", 1, "OK & \"done\"",
                         "<b>", "x", "y", "z");
    std::string table = take(theStatus.sessionsTable());
    EXPECT_EQ(table.find("<script>"), std::string::npos);
    EXPECT_NE(table.find("&lt;script&gt;alert(1)&lt;/script&gt;@h"), std::string::npos);
    EXPECT_NE(table.find("OK &amp; &quot;done&quot;"), std::string::npos);
    EXPECT_NE(table.find(">&lt;b&gt;<"), std::string::npos);
}

TEST_F(StatusTest, TheJobRecordFeedsTheHistoryAndTheTotalsSinceStart) {
    configure("");
    // The file has to exist before startStatus(), which reads it as the jobs of earlier runs.
    installation.write("log/sessions", historyLine("earlier", 3LL << 30, "OK"));
    theStatus.startStatus();
    // These records come after startStatus(), so they count as jobs since the start.
    announceJobRecord(historyLine("bob@10.1.1.1", 5LL << 30, "OK").c_str());
    // A failed job gets its row in the history but is left out of the totals. Its 1 GB is missing
    // from both figures: 5 GB since the start, and 3 + 5 = 8 GB in all.
    announceJobRecord(historyLine("carol@10.1.1.2", 1LL << 30, "write_error").c_str());

    std::string table = take(theStatus.sessionsTable());
    EXPECT_LT(table.find("carol@10.1.1.2"), table.find("bob@10.1.1.1"));
    EXPECT_NE(table.find(">write error<"), std::string::npos);
    std::string statistics = take(theStatus.statisticsTable());
    // One session OK since start (5 GB), two in all (8 GB), in GB with two decimals.
    EXPECT_NE(statistics.find("\">1</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">2<"),
              std::string::npos)
        << statistics;
    EXPECT_NE(
        statistics.find("\">5.00</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">8.00<"),
        std::string::npos)
        << statistics;
}

TEST_F(StatusTest, WriterRowsShowReservationWritingAndFreeDrives) {
    // Loading a configuration empties the writer list: the drives are set after it.
    auto configureWithDrives = [this](const std::string& settings) {
        configure(settings);
        theConfig.writerCount = 3;
        const char* names[] = {"QVBSIM CD-Writer <1>", "QVBSIM DVD-Writer", "QVBSIM Reader"};
        for (int i = 0; i < 3; i++) {
            theConfig.writers[i] = WriterEntry();
            // The angle brackets in the first name show that drive names are escaped like client
            // texts.
            theConfig.writers[i].name.assign(names[i]);
            theConfig.writers[i].media.assign(i == 2 ? "-" : "CD-R, CD-RW");
        }
    };
    configureWithDrives("");
    writerStatus[0].state = writerReserved;
    // A reservation that ran out five seconds ago shows 00:00:00, not a negative time.
    writerStatus[0].reservationExpiry = static_cast<int>(time(nullptr)) - 5;
    writerStatus[0].setReservedBy("alice<b>@10.0.0.7");
    writerStatus[1].state = writerWriting;
    writerStatus[1].percentDone = 42;
    writerStatus[2].state = writerIdle;

    std::string table = take(theStatus.writerStatusTable());
    EXPECT_EQ(count(table, "<tr>"), 3);
    EXPECT_NE(table.find(">QVBSIM CD-Writer &lt;1&gt;<"), std::string::npos);
    EXPECT_NE(table.find("<i18n>reserved</i18n> <i18n>by</i18n> alice&lt;b&gt;@10.0.0.7</td>"
                         "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">00:00:00</td>"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("<i18n>writing</i18n> (cdrecord)</td><td bgcolor=\"<i18n>"
                         "colorTableCellBackground</i18n>\">&nbsp;42%</td>"),
              std::string::npos);
    EXPECT_NE(table.find("<i18n>free</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground"
                         "</i18n>\">&nbsp;</td><td"),
              std::string::npos);

    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. The clock may tick once before the table
    // is built, so 01:02:04 is accepted too.
    writerStatus[0].reservationExpiry = static_cast<int>(time(nullptr)) + 3725;
    // Setting the drives again changes theConfig but not writerStatus, so the reservation is still
    // there. Its time is shown, and just the name is held back.
    configureWithDrives("showUsers = off\n");
    table = take(theStatus.writerStatusTable());
    EXPECT_EQ(table.find("alice"), std::string::npos);
    EXPECT_TRUE(table.find(">01:02:05<") != std::string::npos ||
                table.find(">01:02:04<") != std::string::npos)
        << table;

    // The writer table outlives the test, and TearDown does not touch it, so the drives are put
    // back to idle without a reservation.
    writerStatus[0].setReservedBy("");
    for (int i = 0; i < 3; i++)
        writerStatus[i].state = writerIdle;
    theConfig.writerCount = 0;
}

TEST_F(StatusTest, WithoutAStoreTheCountersShowQuestionMarks) {
    // Limits come from the configuration and appear even without a store, while current figures
    // need the store and become question marks. The Projects row shows both: "?" beside the limit
    // of 4.
    configure("maxOpenConnections = 7\nmaxOpenSessions = 4\nmaxMBytesPerSession = 650\n");
    std::string connections = take(theStatus.connectionsTable());
    EXPECT_NE(connections.find(">Projects</i18n></td><td bgcolor=\"<i18n>colorTableCellBackground"
                               "</i18n>\">?</td><td bgcolor=\"<i18n>colorTableCellBackground"
                               "</i18n>\">4</td>"),
              std::string::npos)
        << connections;
    EXPECT_NE(connections.find(">7</td></tr>"), std::string::npos);
    std::string store = take(theStatus.storeTable());
    EXPECT_EQ(count(store, ">?"), 3) << store;
    EXPECT_NE(store.find(">650 <i18n>MB</i18n> <i18n>per project</i18n><"), std::string::npos);
    EXPECT_NE(take(theStatus.configErrorBox()).find("<h1>Problem: store == NULL</h1>"),
              std::string::npos);
}

TEST_F(StatusTest, TheErrorBoxFramesTheFirstBracketsOfTheHelp) {
    configure("");
    // The first pair of brackets in the help text marks a command to set in a frame, and the
    // brackets themselves go. The second pair is left as plain text.
    theConfig.setError(Config::errorLevelError, String("The tool cdrecord does not exist"),
                       "Try [chown a b] or [c]");
    std::string box = take(theStatus.configErrorBox());
    EXPECT_EQ(box, "<h2>Server Configuration Error</h2>\n"
                   "<h3>The tool cdrecord does not exist</h3>\n"
                   "Try \n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n"
                   "chown a b\n</tr></td></table>\n or [c]\n"
                   "<h3>Reload this page to try again!</h3>\n");
    // The error is kept in the global theConfig. Left there, it would change what later tests see,
    // such as the table without drives.
    theConfig.clearError();
}

TEST_F(StatusTest, TheAboutPageNamesTheToolsInUseAndAcknowledgesOpenSSL) {
    configure("");
    // Both texts are replaced by known versions and put back at the end, because theConfig is
    // shared with the other tests.
    String savedCdrecord = theConfig.cdrecordText;
    String savedSox = theConfig.soxText;
    theConfig.cdrecordText.assign("Cdrecord-dummy 3.02");
    theConfig.soxText.assign("v14.4.2");
    std::string page = take(theStatus.aboutPage());
    EXPECT_NE(page.find("This product includes software developed by the OpenSSL Project\n"
                        "for use in the OpenSSL Toolkit ("),
              std::string::npos);
    EXPECT_NE(page.find("cryptographic software written by Eric Young"), std::string::npos);
    // The version is joined to the text by the preprocessor, so QVB_VERSION has to be a string
    // literal.
    EXPECT_NE(page.find("<h2 align=\"center\">QVBserver Pro " QVB_VERSION "</h2>"),
              std::string::npos);
    EXPECT_NE(page.find(">Cdrecord-dummy 3.02</a>"), std::string::npos);
    EXPECT_NE(page.find(">sox</a> v14.4.2"), std::string::npos);
    // A tool that is not in use has no entry at all.
    EXPECT_EQ(page.find(">mpg123</a>"), std::string::npos);
    EXPECT_LT(page.find("Cdrecord-dummy"), page.find(">mkisofs</a>"));
    theConfig.cdrecordText = savedCdrecord;
    theConfig.soxText = savedSox;
}

TEST_F(StatusTest, RowsShowTheDateAsADateTheKindOfJobAndTotalsBelowAGigabyte) {
    configure("");
    theStatus.startStatus();
    struct Case {
        const char* kind;
        const char* shown;
    } cases[] = {{"S", ">data<"}, {"AD", ">audio DVD<"}, {"C", ">copy<"}, {"Q", ">Q<"}};
    // 166 MB each: no "0 GB written" after them.
    for (const Case& c : cases)
        announceJobRecord(
            (std::string("20261221 07:46:42 anna 00:00:01 00:00:02 174063616 ") + c.kind + " OK")
                .c_str());
    std::string table = take(theStatus.sessionsTable());
    EXPECT_NE(table.find("<th><i18n>Time</i18n></th><th><i18n>Kind</i18n></th>"), std::string::npos)
        << table;
    EXPECT_NE(table.find(">2026-12-21</td><td bgcolor=\"<i18n>colorTableCellBackground"
                         "</i18n>\">07:46:42</td>"),
              std::string::npos)
        << table;
    EXPECT_EQ(table.find("20261221"), std::string::npos);
    for (const Case& c : cases)
        EXPECT_NE(table.find(c.shown), std::string::npos) << c.kind << table;
    std::string statistics = take(theStatus.statisticsTable());
    EXPECT_NE(statistics.find(">0.65</td>"), std::string::npos) << statistics;
}

TEST_F(StatusTest, WithoutDrivesTheDriveTableSaysWhy) {
    configure("");
    // An empty drive list has two explanations. Without a configuration error the table says that
    // no drive was found; once an error is set, it points to the error instead.
    theConfig.writerCount = 0;
    std::string table = take(theStatus.writerStatusTable());
    EXPECT_NE(table.find("<i18n>No drive was found.</i18n>"), std::string::npos) << table;
    theConfig.setError(Config::errorLevelError, String("Cannot run cdrecord"), "");
    table = take(theStatus.writerStatusTable());
    EXPECT_NE(table.find("while the configuration has an error"), std::string::npos) << table;
    theConfig.clearError();
}
