/*
 * Tests byte, block and line reads, skipping, waiting and splicing of InputStream over memory and
 * pipes, and mark and reset of FdReader. Tiny stream buffers make the reads cross refills. A pipe
 * reports its end only once the write end is closed, so tests that read up to the end call
 * closeWriter() first, while an open empty pipe shows whether a method waits when it should not.
 * FailingStream replaces fill() to send exceptions through the read methods.
 */
#include "foundation/InputStream.h"
#include "foundation/BufferInputStream.h"
#include "foundation/Exception.h"
#include "foundation/FdReader.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A pipe whose ends close with the object.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        closeWriter();
        if (fds[0] >= 0)
            close(fds[0]);
    }
    int reader() const { return fds[0]; }
    void put(const std::string& bytes) const {
        // The whole text goes in with one write before anybody reads, so it has to fit into the
        // pipe's own buffer. The longest input here is 40004 bytes; a much longer one could block
        // the test.
        ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void closeWriter() {
        if (fds[1] >= 0)
            close(fds[1]);
        // Marks the end as closed. Without it the destructor would close the same number again
        // after an explicit closeWriter(), and by then the number may belong to another
        // descriptor.
        fds[1] = -1;
    }
};

std::vector<std::string> allLines(InputStream& in, int size) {
    std::vector<std::string> lines;
    std::vector<char> line(size);
    // The line is copied at once because the next call writes into the same buffer. The size
    // includes the terminating null, so a buffer of 4 takes at most 3 characters per call.
    while (char* got = in.readLine(line.data(), size))
        lines.emplace_back(got);
    return lines;
}

struct LineCase {
    const char* name;
    std::string input;
    // Size of the buffer handed to readLine, not of the stream's own buffer.
    int size;
    std::vector<std::string> lines;
};

// Has to stand before lineCases, which copies it: objects at this level are initialised in the
// order of their definition.
const std::string longLine(40000, 'x');

// In the FF case the literals are split because "b" is a hex digit and would otherwise become part
// of the escape. With size 4, "abcdefgh\nij\n" comes as "abc", "def", "gh" and "ij": the split
// pieces need no newline, and the newline after "gh" adds no empty line.
const LineCase lineCases[] = {
    {"LastLineWithoutNewline", "abc", 1024, {"abc"}},
    {"EmptyInputIsEndAtOnce", "", 1024, {}},
    {"ByteFFIsOrdinary",
     std::string("a\xff"
                 "b\n\xff\n",
                 6),
     1024,
     {"a\xff"
      "b",
      "\xff"}},
    {"EmptyLines", "\n\nz\n", 1024, {"", "", "z"}},
    {"CarriageReturnIsKept", "a\r\nb\r\n", 1024, {"a\r", "b\r"}},
    {"LineLongerThanCallerBufferIsSplit", "abcdefgh\nij\n", 4, {"abc", "def", "gh", "ij"}},
    {"LineLongerThanStreamBuffer", longLine + "\nend", 50000, {longLine, "end"}},
};

// Every case runs over memory and over a pipe read with a tiny buffer, so that
// lines cross refills.
class ReadLine : public testing::TestWithParam<LineCase> {};

TEST_P(ReadLine, OverMemory) {
    const LineCase& c = GetParam();
    BufferInputStream in(c.input.data(), static_cast<int>(c.input.size()));
    EXPECT_EQ(allLines(in, c.size), c.lines);
    std::vector<char> line(c.size);
    EXPECT_EQ(in.readLine(line.data(), c.size), nullptr) << "end of input stays the end";
}

TEST_P(ReadLine, OverPipeWithSmallBuffer) {
    const LineCase& c = GetParam();
    Pipe p;
    p.put(c.input);
    p.closeWriter();
    InputStream in(p.reader(), 5);
    EXPECT_EQ(allLines(in, c.size), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadLine, testing::ValuesIn(lineCases),
                         [](const testing::TestParamInfo<LineCase>& info) {
                             return info.param.name;
                         });

TEST(InputStreamRead, BytesAreUnsignedAndEndIsMinusOne) {
    // The length is given because the second byte is zero and would end a C string. A signed
    // reading of the first byte would give -1, the same as the end of input.
    BufferInputStream in("\xff\x00\x7f", 3);
    EXPECT_EQ(in.read(), 255);
    EXPECT_EQ(in.read(), 0);
    EXPECT_EQ(in.read(), 127);
    EXPECT_EQ(in.read(), -1);
    EXPECT_EQ(in.read(), -1);
}

TEST(InputStreamRead, BlockReadGivesBufferedBytesBeforeReadingAgain) {
    Pipe p;
    p.put("0123456789");
    InputStream in(p.reader(), 64);
    char data[100];
    ASSERT_EQ(in.read(data, 4), 4);
    EXPECT_EQ(std::string(data, 4), "0123");
    // All 10 bytes were taken into the 64-byte buffer and 4 handed out, which leaves 6.
    EXPECT_EQ(in.available(), 6);
    // Only the buffered rest: a second descriptor read would block on the open pipe.
    ASSERT_EQ(in.read(data, 100), 6);
    EXPECT_EQ(std::string(data, 6), "456789");
    EXPECT_EQ(in.available(), 0);
    p.put("ab");
    p.closeWriter();
    ASSERT_EQ(in.read(data, 100), 2);
    // Accepts 0 as well as a negative value as the end of a block read.
    EXPECT_LE(in.read(data, 100), 0);
}

// Bulk uploads go through a pipe: what the buffer already holds must come first and
// in order, the rest from the descriptor, and the end must read as the end. Over memory
// (no descriptor to splice) the buffered bytes arrive all the same.
TEST(InputStreamSplice, BufferedBytesFirstThenTheDescriptorThenTheEnd) {
    Pipe source;
    source.put("line\nbuffered");
    InputStream overPipe(source.reader(), 64);
    BufferInputStream overMemory("line\nbuffered", 13);
    for (InputStream* in :
         {static_cast<InputStream*>(&overPipe), static_cast<InputStream*>(&overMemory)}) {
        // Both streams run through the same steps; this flag selects what is expected where a
        // descriptor stands behind the stream.
        bool pipe = in == &overPipe;
        Pipe target;
        std::string moved;
        auto splice = [&](int n) {
            // The moved bytes are read back from the target right away, so the target pipe cannot
            // fill up and "moved" collects them in the order of arrival.
            int got = in->spliceInto(target.fds[1], n);
            if (got > 0) {
                std::string bytes(static_cast<size_t>(got), '\0');
                EXPECT_EQ(::read(target.reader(), bytes.data(), bytes.size()), got);
                moved += bytes;
            }
            return got;
        };
        char line[16];
        // Reading a line first pulls the text into the stream's buffer, which sets up the state
        // under test: 13 bytes buffered, 5 of them used by "line\n", 8 left.
        ASSERT_NE(in->readLine(line, sizeof line), nullptr);
        EXPECT_STREQ(line, "line");
        EXPECT_EQ(in->splices(), pipe);
        // Only what the buffer holds: no wait on the descriptor while bytes are buffered.
        EXPECT_EQ(splice(100), 8);
        if (pipe) {
            // "spliced" has 7 bytes. The first call is held to its limit of 4, the second asks for
            // 100 and gets the remaining 3.
            source.put("spliced");
            source.closeWriter();
            EXPECT_EQ(splice(4), 4);
            EXPECT_EQ(splice(100), 3);
        }
        EXPECT_EQ(moved, pipe ? "bufferedspliced" : "buffered");
        EXPECT_LE(splice(100), 0);
    }
}

TEST(InputStreamRead, SkipCrossesRefillsAndStopsAtEnd) {
    Pipe p;
    p.put("abcdefghij");
    p.closeWriter();
    InputStream in(p.reader(), 3);
    // With a buffer of 3 bytes, 7 bytes need several refills. They cover "a" to "g", so "h" is
    // next, and of the 100 bytes asked for afterwards only "i" and "j" are left.
    EXPECT_EQ(in.skip(7), 7);
    EXPECT_EQ(in.read(), 'h');
    EXPECT_EQ(in.skip(100), 2);
    EXPECT_EQ(in.read(), -1);
}

TEST(InputStreamWait, BufferedBytesCountAsInput) {
    Pipe p;
    InputStream in(p.reader(), 64);
    // Nothing has been written and the writer is still open, so the wait has to run out.
    EXPECT_FALSE(in.waitForInput(50));
    p.put("one\ntwo\n");
    // The long limit is only a ceiling: the bytes are already in the pipe.
    EXPECT_TRUE(in.waitForInput(5000));
    char line[16];
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    // The pipe is empty now, but "two" is in the buffer.
    EXPECT_TRUE(in.waitForInput(0));
    ASSERT_NE(in.readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "two");
    EXPECT_FALSE(in.waitForInput(0));
}

// A stream whose source fails the way a given layer reports it.
class FailingStream : public InputStream {
public:
    // The descriptor -1 is a placeholder, since fill() does not touch it. The text is kept as a
    // pointer and has to outlive the stream; the tests pass literals.
    explicit FailingStream(const char* text) : InputStream(-1, 16), message(text) {}

protected:
    // The message goes through "%s", so a percent sign in it would not be taken as a format.
    int fill() override { throw new Exception("%s", message); }

private:
    const char* message;
};

TEST(InputStreamRead, BrokenSslConnectionIsEndOfInput) {
    // This test and the next differ only in the message, so it is the text of the exception that
    // decides whether read() reports the end or passes the failure on.
    FailingStream in("SSL connection error 5");
    EXPECT_EQ(in.read(), -1);
    char line[8];
    EXPECT_EQ(in.readLine(line, sizeof line), nullptr);
}

TEST(InputStreamRead, OtherFailuresArePassedOn) {
    FailingStream in("SSL_read error 1");
    try {
        in.read();
        FAIL() << "no exception";
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        EXPECT_STREQ(e->getMessage().cString(), "SSL_read error 1");
    }
}

TEST(FdReaderMark, ResetGivesBackBytesReadSinceMark) {
    Pipe p;
    p.put("GET / HTTP/1.0\n");
    FdReader peek(p.reader());
    EXPECT_EQ(peek.reset(), 0) << "no mark yet";
    peek.mark(100);
    EXPECT_EQ(peek.read(), 'G');
    EXPECT_EQ(peek.read(), 'E');
    EXPECT_EQ(peek.read(), 'T');
    // Returns how many bytes are given back: three were read since the mark, and "G" is the next
    // byte again.
    EXPECT_EQ(peek.reset(), 3);
    EXPECT_EQ(peek.read(), 'G');
}

TEST(FdReaderMark, MarkSurvivesRefills) {
    Pipe p;
    std::string first(3000, 'a'), second(3000, 'b');
    for (size_t i = 0; i < first.size(); i++)
        first[i] = static_cast<char>('a' + i % 26);
    p.put(first);
    // The buffer of 16 bytes is far smaller than the marked stretch, so the reader has to keep
    // bytes beyond its initial size.
    FdReader peek(p.reader(), 16);
    for (int i = 0; i < 10; i++)
        peek.read();
    // The ten bytes read before the mark must not come back. After it follow 2990 bytes of the
    // first block and 3000 of the second, 5990 in all and so within the limit of 6000.
    peek.mark(6000);
    std::string seen;
    for (size_t i = 10; i < first.size(); i++)
        seen += static_cast<char>(peek.read());
    p.put(second); // only readable through refills while marked
    for (size_t i = 0; i < second.size(); i++)
        seen += static_cast<char>(peek.read());
    ASSERT_EQ(peek.reset(), static_cast<int>(seen.size()));
    std::string again;
    for (size_t i = 0; i < seen.size(); i++)
        again += static_cast<char>(peek.read());
    EXPECT_EQ(again, seen);
}

TEST(FdReaderMark, ReadingPastReadLimitDropsMark) {
    Pipe p;
    p.put("0123456789");
    p.closeWriter();
    FdReader peek(p.reader());
    peek.mark(3);
    // Five bytes pass the limit of 3, so reset() gives back nothing and reading goes on at "5".
    for (int i = 0; i < 5; i++)
        peek.read();
    EXPECT_EQ(peek.reset(), 0);
    EXPECT_EQ(peek.read(), '5');
}

TEST(FdReaderMark, EndOfInputAndWait) {
    Pipe p;
    FdReader peek(p.reader());
    EXPECT_FALSE(peek.waitForInput(50));
    p.put("\xff");
    p.closeWriter();
    EXPECT_TRUE(peek.waitForInput(5000));
    EXPECT_EQ(peek.read(), 255);
    EXPECT_EQ(peek.read(), -1);
}

} // namespace
