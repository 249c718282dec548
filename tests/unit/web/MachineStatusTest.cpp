// The recent jobs of /status.json: the status history as figures, built in this process
// from a history file.
#include "web/MachineStatus.h"

#include "support/TestInstallation.h"
#include "web/Status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Feeds history lines to the global theStatus and checks the recent jobs that
// MachineStatus::json() makes of them. jobsAfter() does the whole round: it applies the settings,
// writes the history file, has theStatus read it, and parses the JSON text back into values to
// compare. Because theStatus is shared by the whole process, it is cleared around each test, and
// also between cases that count jobs.
class MachineStatusJobs : public ::testing::Test {
protected:
    void SetUp() override { theStatus.clear(); }
    void TearDown() override { theStatus.clear(); }

    // The history file's lines, read as at start-up with these settings.
    nlohmann::json jobsAfter(const std::string& settings, const std::string& history) {
        installation.configure(settings);
        installation.write("sessions", history);
        theStatus.readHistory(installation.file("sessions").c_str());
        std::string text = MachineStatus::json();
        // The last argument turns parser exceptions off: bad JSON gives a discarded value, which
        // is reported with its text and not indexed.
        nlohmann::json status = nlohmann::json::parse(text, nullptr, false);
        EXPECT_FALSE(status.is_discarded()) << text;
        return status.is_discarded() ? nlohmann::json() : status["recent_jobs"];
    }

    TestInstallation installation{"qvbmachine"};
};

std::string line(const std::string& user, const std::string& kind, const std::string& result) {
    // Blanks separate the fields, so a blank inside a field is written as an underscore:
    // write_error is shown as "write error" and Backup_2024 as "Backup 2024". The size is in
    // bytes; 2097152 / 1024 gives the 2048 of size_kb.
    return "20240105 08:03:09 " + user + " 00:00:01 00:02:00 2097152 " + kind + " " + result +
           " Ann Bob Backup_2024 photos\n";
}

TEST_F(MachineStatusJobs, NewestFirstWithTheFiguresOfTheHistory) {
    const std::string history = line("anna", "S", "OK") + line("bob", "AD", "write_error") +
                                line("carol", "C", "OK") + line("dave", "X", "OK");
    struct Case {
        const char* settings;
        size_t shown;
        bool users;
        bool project;
    } cases[] = {
        {"showUsers = on\nhistoryLength = 10\n", 4, true, false},
        {"showUsers = off\nhistoryLength = 2\n", 2, false, false},
        {"showUsers = on\naskForProjectInfo = on\n", 4, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // SetUp runs once for the whole test, not for each case. Without this the second case
        // would add four more jobs, and the newest would not be number 4.
        theStatus.clear();
        nlohmann::json jobs = jobsAfter(c.settings, history);
        ASSERT_EQ(jobs.size(), c.shown) << jobs.dump();
        const nlohmann::json& newest = jobs[0];
        EXPECT_EQ(newest["number"], 4);
        EXPECT_EQ(newest["kind"], "X"); // a word it does not know stays as it is
        // With showUsers off the user is a JSON null, not an empty string.
        EXPECT_EQ(newest["user"], c.users ? nlohmann::json("dave") : nlohmann::json());
        EXPECT_EQ(jobs[1]["kind"], "copy");
        EXPECT_EQ(jobs[1]["date"], "20240105");
        EXPECT_EQ(jobs[1]["time"], "08:03:09");
        EXPECT_EQ(jobs[1]["size_kb"], 2048);
        EXPECT_EQ(jobs[1]["ok"], true);
        EXPECT_EQ(newest.contains("project"), c.project);
        // Two shown jobs have the indexes 0 and 1, so the older ones cannot be looked at.
        if (c.shown < 4)
            continue;
        EXPECT_EQ(jobs[2]["kind"], "audio DVD");
        EXPECT_EQ(jobs[2]["result"], "write error");
        EXPECT_EQ(jobs[2]["ok"], false);
        EXPECT_EQ(jobs[3]["kind"], "data");
        if (c.project) {
            EXPECT_EQ(jobs[3]["project"], (nlohmann::json{{"from", "Ann"},
                                                          {"to", "Bob"},
                                                          {"label", "Backup 2024"},
                                                          {"contents", "photos"}}));
        }
    }
}

TEST_F(MachineStatusJobs, AnyByteOfAUserNameGivesValidJson) {
    // Every byte that a history word can hold (control characters too), and the malformed UTF-8
    // forms a strict parser refuses: overlong, surrogate, beyond U+10FFFF, cut short.
    std::string every;
    for (int b = 1; b <= 0xFF; b++)
        if (b != ' ' && b != '\t' && b != '\r' && b != '\n')
            every += static_cast<char>(b);
    // Each byte of a malformed sequence becomes one U+FFFD of its own: the five pieces have 2, 3,
    // 4, 2 and 2 bytes and give as many replacements, while the valid two-byte letter before them
    // stays.
    const std::string malformed = "\xC0\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xF5\x80|\xE2\x82";
    nlohmann::json jobs =
        jobsAfter("showUsers = on\n",
                  line("caf\xC3\xA9\"\\" + malformed, "S", "OK") + line(every, "S", "OK"));
    ASSERT_EQ(jobs.size(), 2u);
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(jobs[1]["user"], "caf\xC3\xA9\"\\" + fffd + fffd + "|" + fffd + fffd + fffd + "|" +
                                   fffd + fffd + fffd + fffd + "|" + fffd + fffd + "|" + fffd +
                                   fffd);
    // Control characters and ASCII come back as they were.
    std::string user = jobs[0]["user"];
    // The values 1 to 127 without the four separators fill the first 123 places, so 0x80 stands at
    // index 123 and the comparison covers what lies before it.
    size_t ascii = every.find('\x80');
    EXPECT_EQ(user.substr(0, ascii), every.substr(0, ascii));
}

} // namespace
