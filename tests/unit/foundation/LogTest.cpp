/*
 * Runs the global log against a directory of its own and a clock set by hand, and checks line
 * format, folding, day change, levels, categories, the support excerpt and reopening. configure()
 * has to come first in a LogFile test, since it loads the settings and reopens the log under them.
 * Tests move the time by assigning fakeNow. The log file and the excerpt are separate outputs: a
 * message can be too detailed for the file and still reach the excerpt. The last test covers the
 * thread numbers, which the log lines carry too.
 */
#include "foundation/Log.h"
#include "config/Config.h"
#include "foundation/String.h"
#include "foundation/Thread.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>

namespace {
// Lives outside the fixture because the log takes its clock as a plain function pointer, which
// cannot carry an object along.
time_t fakeNow = 0;
time_t fakeClock() {
    return fakeNow;
}

time_t localTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so January 2024 is stored as year 124
    // and month 0.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // Leaves it to mktime to find out whether daylight saving time applies.
    t.tm_isdst = -1;
    return mktime(&t);
}

// A configuration with its own log directory; the log writes to the file "log" there.
class LogFile : public ::testing::Test {
protected:
    void configure(const std::string& settings) {
        dir.write("etc/config", "logDir=" + dir.file("log") + "\n" + settings);
        std::filesystem::create_directories(dir.file("log"));
        // The variable is needed only while Config::load() runs. It is removed again so that later
        // loads and children do not pick up this test's file.
        setenv("QVBserverConfig", dir.file("etc/config").c_str(), 1);
        Config::load();
        unsetenv("QVBserverConfig");
        // The log is global and may still be open from a previous configure(), so it is closed
        // before it is opened under the new settings.
        theLog.closeForTest();
        // Lines logged without a further change of fakeNow therefore start with "080309".
        fakeNow = localTime(2024, 1, 5, 8, 3, 9);
        theLog.setClock(&fakeClock);
        theLog.open(false);
    }
    void TearDown() override {
        // Runs before the members are destroyed, so the file is closed while its directory still
        // exists. Dropping the fake clock keeps the fixed time out of later tests.
        theLog.closeForTest();
        theLog.setClock(nullptr);
    }
    std::string logText() const { return readFile(dir.file("log/log")); }

    TempDir dir{"qvblog"};
};
} // namespace

TEST_F(LogFile, LineFormatFoldingAndNewlines) {
    configure("logLevel=3\nsupportForm=off\n");
    for (int i = 0; i < 3; i++)
        theLog.log(3, "same text");
    theLog.log(3, "two\nlines");
    theLog.log(4, "too detailed");
    std::string number = std::to_string(Thread::currentThread()->getThreadNumber());
    // Thread numbers are padded to five digits, for example 42 to "00042"; longer ones stay as
    // they are.
    while (number.size() < 5)
        number = "0" + number;
    // Three equal messages leave one line and a count of the 2 others, written ahead of the next
    // different text. A newline inside a message becomes "<br>", which keeps one message on one
    // line. Level 4 lies above the threshold of 3 and leaves no trace.
    EXPECT_EQ(logText(), "080309 T" + number + " L3 same text\nrepeated 2 times\n080309 T" +
                             number + " L3 two<br>lines\n");
}

// The signal handlers' line: the level is written and held against the threshold,
// except level 1, which a crash always leaves.
TEST_F(LogFile, SignalHandlerLinesKeepTheirLevel) {
    configure("logLevel=3\nsupportForm=off\n");
    theLog.writeFromSignalHandler("crash line");
    // The second argument is the level; the call above leaves it out and is expected as level 1.
    theLog.writeFromSignalHandler("level three", 3);
    theLog.writeFromSignalHandler("level five", 5);
    std::string text = logText();
    EXPECT_NE(text.find(" L1 crash line\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" L3 level three\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("level five"), std::string::npos) << text;
}

TEST_F(LogFile, FoldedDetailsAreNotCountedInTheFile) {
    configure("logLevel=3\n");
    // With the support form on, level 4 passes into the excerpt but not into the file,
    // and a fold of such lines writes no "repeated" line either.
    theLog.log(4, "detail");
    theLog.log(4, "detail");
    theLog.log(3, "next");
    std::string text = logText();
    EXPECT_EQ(text.find("detail"), std::string::npos);
    EXPECT_EQ(text.find("repeated"), std::string::npos);
    // The caller gets a String of its own to delete, hence the unique_ptr here and below.
    std::unique_ptr<String> excerpt(theLog.takeSupportText());
    EXPECT_NE(std::string(excerpt->cString()).find(" L4 detail\n"), std::string::npos);
}

TEST_F(LogFile, DailyChangeRenamesWithYesterdaysDate) {
    configure("logLevel=3\nsupportForm=off\n");
    // An archive of that day exists already, so the next free letter is taken.
    dir.write("log/log-20240105.txt", "older archive\n");
    fakeNow = localTime(2024, 1, 5, 23, 59, 50);
    theLog.log(3, "before midnight");
    // The change is noticed by the next message and not at midnight itself: the message below is
    // the first one stamped with the new day, and the old file is put away under the date of the
    // day before.
    fakeNow = localTime(2024, 1, 6, 0, 0, 10);
    theLog.log(3, "after midnight");
    std::string archive = dir.file("log/log-20240105.txt");
    EXPECT_EQ(readFile(archive), "older archive\n");
    std::string rotated = readFile(archive + "a");
    EXPECT_NE(rotated.find("before midnight"), std::string::npos);
    // The closing line is expected with the plain archive name, although the file itself got the
    // added "a".
    EXPECT_NE(rotated.find("End of " + archive + "\n"), std::string::npos);
    EXPECT_EQ(logText().find("before midnight"), std::string::npos);
    // 00:00:10 is the time of the second message, which has to be in the new file.
    EXPECT_NE(logText().find("000010 T"), std::string::npos);
}

TEST_F(LogFile, LevelOneNeverChangesTheFile) {
    configure("logLevel=1\nsupportForm=off\n");
    fakeNow = localTime(2024, 1, 5, 23, 59, 50);
    theLog.log(1, "before midnight");
    // The same step over midnight as in the test before, but at level 1 no archive may appear and
    // the earlier message stays in the current file.
    fakeNow = localTime(2024, 1, 6, 0, 0, 10);
    theLog.log(1, "after midnight");
    EXPECT_FALSE(fileExists(dir.file("log/log-20240105.txt")));
    EXPECT_NE(logText().find("before midnight"), std::string::npos);
}

TEST_F(LogFile, CategoriesFollowTheDebugItem) {
    // At level 3 a category is written only if the debug item names it, here as one of two words.
    // At level 9 it is written without being named.
    struct Case {
        const char* settings;
        bool written;
    } cases[] = {
        {"logLevel=3\ndebug=POST threads\nsupportForm=off\n", true},
        {"logLevel=3\nsupportForm=off\n", false},
        {"logLevel=9\nsupportForm=off\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        configure(c.settings);
        theLog.logCategory("threads", "%s", "terminated");
        EXPECT_EQ(logText().find("threads terminated") != std::string::npos, c.written);
        // Keeps the text of one case from being found by the next. The log still has the file open
        // here, which is harmless because configure() closes it and opens a new one.
        std::filesystem::remove(dir.file("log/log"));
    }
}

TEST_F(LogFile, SupportExcerptKeepsItsHeadAndCutsTheMiddle) {
    // The support form is not switched off, so messages above level 1 go into the excerpt even
    // though the file does not take them.
    configure("logLevel=1\n");
    theLog.log(3, "start-up line");
    theLog.log(5, "waiting for request...");
    for (int i = 0; i < 1000; i++)
        theLog.log(3, emptyString.append("line ")->append(i));
    std::unique_ptr<String> excerpt(theLog.takeSupportText());
    // The position checked below is the length of the line's prefix: "080309 " has 7 characters
    // and "T" with a five-digit thread number 6, so " L3" starts at 13. It also shows that the
    // start-up line is the first one in the excerpt.
    std::string text = excerpt->cString();
    // Head: everything up to the first "waiting for request..." line.
    EXPECT_EQ(text.find(" L3 start-up line\n"), 7u + 6u);
    size_t cut = text.find("<-- cut -->\n");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_GT(cut, text.find("waiting for request..."));
    // The cut removes the oldest lines behind the head and keeps the newest.
    EXPECT_EQ(text.find(" line 0\n"), std::string::npos);
    EXPECT_NE(text.find(" line 999\n"), std::string::npos);
    // Counts from the marker on and so includes the marker's own line. Between 399 and 800 of the
    // 1000 messages may therefore remain.
    size_t lines =
        static_cast<size_t>(std::count(text.begin() + static_cast<long>(cut), text.end(), '\n'));
    EXPECT_GE(lines, 400u);
    EXPECT_LE(lines, 801u);
    // After taking it, only the head is left.
    std::unique_ptr<String> again(theLog.takeSupportText());
    std::string head = again->cString();
    EXPECT_NE(head.find("waiting for request..."), std::string::npos);
    EXPECT_EQ(head.find(" line "), std::string::npos);
}

TEST_F(LogFile, LogErrorMarksTheExcerpt) {
    configure("logLevel=1\n");
    theLog.logError(emptyString.append("disk full"));
    std::unique_ptr<String> excerpt(theLog.takeSupportText());
    // The error mark has to follow directly on the message, as the end of the excerpt.
    EXPECT_TRUE(std::regex_search(excerpt->cString(), std::regex(" L1 disk full\n--> error\n$")));
    EXPECT_NE(logText().find("disk full"), std::string::npos);
}

TEST_F(LogFile, ReopenAfterRenameAndAfterAFailure) {
    configure("logLevel=3\nsupportForm=off\n");
    theLog.log(3, "first");
    // A rename does not affect a file that is already open: without reopen() the log would go on
    // writing into "old".
    std::filesystem::rename(dir.file("log/log"), dir.file("log/old"));
    theLog.reopen();
    theLog.log(3, "second");
    EXPECT_EQ(readFile(dir.file("log/old")).find("second"), std::string::npos);
    EXPECT_NE(logText().find("second"), std::string::npos);
    // A failed reopen discards messages until the next reopen succeeds.
    std::filesystem::remove_all(dir.file("log"));
    theLog.reopen();
    theLog.log(3, "lost");
    // The directory has to be back before reopen() is called, since the log file is created inside
    // it.
    std::filesystem::create_directories(dir.file("log"));
    theLog.reopen();
    theLog.log(3, "third");
    EXPECT_EQ(logText().find("lost"), std::string::npos);
    EXPECT_NE(logText().find("third"), std::string::npos);
}

TEST(ThreadRegistry, NumbersAndCurrentThread) {
    Thread* main = Thread::currentThread();
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main, Thread::getMainThread());
    // The main thread carries the process ID as its number, while the threads started below are
    // numbered one after the other.
    EXPECT_EQ(main->getThreadNumber(), static_cast<int>(getpid()));

    struct Probe : Thread {
        Thread* seen = nullptr;
        std::atomic<bool>* done;
        Thread** out;
        int* number;
        void run() override {
            *out = Thread::currentThread();
            *number = getThreadNumber();
            // Stored last, so a test that sees true can rely on both results being written.
            done->store(true);
        }
    };
    int numbers[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        std::atomic<bool> done{false};
        Thread* seen = nullptr;
        auto* p = new Probe();
        // Keeps the address for the comparison, so the object itself is not touched after its
        // thread has run.
        Thread* self = p;
        p->done = &done;
        p->out = &seen;
        p->number = &numbers[i];
        ASSERT_EQ(p->start(), 0);
        // Polls in steps of a millisecond for about 5 seconds at most; a thread that does not run
        // then fails the assertion and does not hang the test.
        for (int spin = 0; spin < 5000 && !done.load(); spin++)
            usleep(1000);
        ASSERT_TRUE(done.load());
        EXPECT_EQ(seen, self);
    }
    EXPECT_EQ(numbers[1], numbers[0] + 1);
}
