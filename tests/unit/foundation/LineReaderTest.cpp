/*
 * Feeds LineReader through a pipe and checks how it cuts raw output into lines at carriage
 * returns, line feeds, backspaces and the length limit, and how long it waits. allLines() writes a
 * whole input and closes the writer before reading, so the table cases run up to the end of input.
 * The single tests write in pieces instead, to control what one read can see. The argument of
 * readLine() is a timeout in seconds, and running into it throws an Exception pointer.
 */
#include "foundation/LineReader.h"
#include "foundation/Exception.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A pipe whose read end the reader under test uses.
class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        closeWriter();
        close(fds[0]);
    }
    int reader() const { return fds[0]; }
    void write(const std::string& data) {
        ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    void closeWriter() {
        if (fds[1] >= 0)
            close(fds[1]);
        // Lets closeWriter() be called again, as the destructor does, without closing a reused
        // descriptor number.
        fds[1] = -1;
    }

private:
    int fds[2] = {-1, -1};
};

std::vector<std::string> allLines(const std::string& input) {
    Pipe p;
    p.write(input);
    p.closeWriter();
    LineReader reader(p.reader());
    std::vector<std::string> lines;
    while (const char* line = reader.readLine(5)) {
        lines.emplace_back(line);
        EXPECT_LE(lines.back().size(), 4096u);
        // Stops a reader that delivers lines without end, so that the comparison fails and the
        // test does not hang.
        if (lines.size() > 100)
            break;
    }
    // The end has to be reported again on a further call.
    EXPECT_EQ(reader.readLine(5), nullptr);
    return lines;
}

struct SplitCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, DeliversTheExpectedLines) {
    EXPECT_EQ(allLines(GetParam().input), GetParam().lines);
}

const std::string x4096(4096, 'x');

// Backspaces end the current line and shorten what the next one starts with: "abc\b\bX" gives
// "abc", keeps "a" and goes on to "aX". When everything is erased, as in "ab\b\bcd", the next line
// starts empty. In the last case 5 kept characters and 4091 of the 4096 "x" fill a line, and the
// other 5 "x" form the next.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    ::testing::Values(
        SplitCase{"ProgressWithCarriageReturns", "12%\r13%\r14%\n", {"12%", "13%", "14%"}},
        SplitCase{"CrLfCountsOnce", "a\r\nb\n", {"a", "b"}},
        SplitCase{"LfLfCountsOnce", "a\n\nb\n", {"a", "b"}},
        SplitCase{"BackspacesEraseTheWholeLine", "ab\b\bcd\n", {"ab", "cd"}},
        SplitCase{"BackspacesContinueTheLine", "abc\b\bX\n", {"abc", "aX"}},
        SplitCase{"LongOutputWithoutTerminator",
                  std::string(5000, 'z'),
                  {std::string(4096, 'z'), std::string(904, 'z')}},
        SplitCase{"LastLineWithoutTerminator", "first\nlast", {"first", "last"}},
        SplitCase{"NoOutput", "", {}},
        // The continued line keeps 5 characters; the full buffer behind it must not run
        // past the 4096-character line buffer.
        SplitCase{"ContinuedLineThenFullBuffer",
                  "abcdef\b" + x4096 + "\n",
                  {"abcdef", "abcde" + std::string(4091, 'x'), std::string(5, 'x')}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(LineReader, CrLfSplitBetweenTwoReadsCountsOnce) {
    Pipe p;
    LineReader reader(p.reader());
    // The carriage return already completes the line. The reader cannot know yet whether a line
    // feed follows, so it has to remember the carriage return across reads.
    p.write("a\r");
    const char* line = reader.readLine(5);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "a");
    EXPECT_FALSE(reader.hasLine());
    p.write("\nb");
    // Takes in "\nb" without asking for a line. The line feed is dropped as the second half of the
    // earlier line end, and "b" stays as an unfinished line.
    reader.fill();
    EXPECT_FALSE(reader.hasLine()) << "the line feed belongs to the previous line";
    p.write("\n");
    p.closeWriter();
    line = reader.readLine(5);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "b");
    EXPECT_EQ(reader.readLine(5), nullptr);
}

TEST(LineReader, TimeoutOnSilentWriterThenStillUsable) {
    Pipe p;
    LineReader reader(p.reader());
    auto begin = std::chrono::steady_clock::now();
    try {
        reader.readLine(1);
        FAIL() << "no timeout";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        EXPECT_STREQ(e->getMessage().cString(), "timeout");
    }
    auto waited = std::chrono::steady_clock::now() - begin;
    // The lower bound lies a little below the timeout of one second; the upper one leaves room for
    // a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::seconds(5));

    // The same reader is used on purpose: a timeout must not leave it in a state that loses later
    // output.
    p.write("late\n");
    const char* line = reader.readLine(1);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "late");
}

} // namespace

TEST(LineReader, GatheringPausesOnlyForOutputThatIsNotThereYet) {
    // With a pause far longer than the test may take, none of these reads may wait
    // for it: lines already in the pipe, lines already buffered, the end of the output.
    Pipe p;
    LineReader reader(p.reader());
    // One pause of 60 seconds would already break the limit of 30 seconds checked at the end.
    reader.setGatherMillis(60000);
    auto begin = std::chrono::steady_clock::now();
    p.write("a\nb\n");
    const char* line = reader.readLine(5);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "a");
    line = reader.readLine(5);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "b");
    // No terminator follows, so only the closed writer shows that "c" is complete.
    p.write("c");
    p.closeWriter();
    line = reader.readLine(5);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "c");
    EXPECT_EQ(reader.readLine(5), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}
