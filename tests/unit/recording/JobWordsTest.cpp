// The words a job takes from its command and its session: the blanking mode of
// "blank" and the job type letters of the history.
#include "protocol/Server.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

// A word counts only when it stands whole, so " fastest" gives "help", as does an empty argument.
// With several words their order in the line does not matter: " fast all" gives "all" and "
// session fast" gives "fast", so all goes before fast and fast before session.
TEST(JobWords, BlankingModeIsAWholeWordOfTheLine) {
    struct Case {
        const char* argument;
        const char* mode;
    } cases[] = {
        {" all", "all"},
        {" fast", "fast"},
        {" session", "session"},
        {" fastest", "help"},
        {"", "help"},
        {" now fast please", "fast"},
        {" fast all", "all"},
        {" session fast", "fast"},
        {"  all  ", "all"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(Server::blankingMode(c.argument), c.mode) << "<" << c.argument << ">";
}

TEST(JobWords, TypeLettersFollowTheFirstTrack) {
    TempDir dir("qvbjobwords");
    std::filesystem::create_directories(dir.file("track001"));
    // The files are empty, so the letter can come only from the path: a directory gives S.
    writeFile(dir.file("track001.wav"), "");
    writeFile(dir.file("track001.iso"), "");
    // The last extension decides: ".wav" in the middle must not turn this image into audio.
    writeFile(dir.file("song.wav.iso"), "");
    EXPECT_STREQ(Server::jobTypeLetters(dir.file("track001").c_str()).cString(), "S");
    EXPECT_STREQ(Server::jobTypeLetters(dir.file("track001.wav").c_str()).cString(), "A");
    EXPECT_STREQ(Server::jobTypeLetters(dir.file("track001.iso").c_str()).cString(), "I");
    EXPECT_STREQ(Server::jobTypeLetters(dir.file("song.wav.iso").c_str()).cString(), "I");
}
