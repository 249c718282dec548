/*
 * Pins down the string classes, the tokenizer, the value parsers and the exception texts by exact
 * results. Much of it concerns ownership: some calls return a temporary string to be released with
 * String::free, others a plain one that the caller deletes, and some arguments are taken over by
 * the callee. Errors are thrown as pointers, so a handler has to dispose of what it catches. The
 * parser tests run from tables in which a row names either the expected value or the expected
 * failure.
 */
#include "foundation/String.h"
#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"
#include "foundation/NoSuchElementException.h"
#include "foundation/StringTokenizer.h"
#include "support/Thrown.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

TEST(TemporaryStrings, ChainOnEmptyStringMakesOneTemporaryString) {
    // The first append leaves the shared empty string untouched and starts a new temporary one;
    // the later calls extend that one and return it, so a single free releases the whole chain.
    String* s =
        emptyString.append("Cannot open ")->append("/x")->append(' ')->append(42)->append(-7LL);
    EXPECT_TRUE(s->isTemporary());
    EXPECT_STREQ(s->cString(), "Cannot open /x 42-7");
    EXPECT_EQ(emptyString.length(), 0);
    String::free(s);

    // A null text is accepted and becomes the visible word <null>, both here and in the
    // constructor.
    String* n = emptyString.append(static_cast<const char*>(nullptr));
    EXPECT_STREQ(n->cString(), "<null>");
    String::free(n);
    EXPECT_TRUE(String(static_cast<const char*>(nullptr)).equals("<null>"));
}

TEST(TemporaryStrings, FreeLeavesNonTemporaryStringsAlone) {
    String member("kept");
    String::free(&member); // logged as misuse, nothing freed
    EXPECT_STREQ(member.cString(), "kept");
    // The begin index is included and the end index is not: of k, e, p, t the range 1 to 3 takes
    // positions 1 and 2.
    String* sub = member.substring(1, 3);
    EXPECT_FALSE(sub->isTemporary());
    EXPECT_STREQ(sub->cString(), "ep");
    // The substring is handed over with this call, so the test does not delete it afterwards.
    member.take(sub);
    EXPECT_STREQ(member.cString(), "ep");
}

TEST(TemporaryStrings, AppendInPlaceDropsTheCachedText) {
    String s("ab");
    EXPECT_STREQ(s.cString(), "ab");
    // A string that is not temporary is changed in place and returns itself. The text was already
    // asked for once, so a cached copy that was kept would still read "ab".
    EXPECT_EQ(s.append("cd"), &s);
    EXPECT_STREQ(s.cString(), "abcd");
    // Source and target are the same object, so growing must not lose the characters that are
    // still to be copied.
    s.append(&s);
    EXPECT_STREQ(s.cString(), "abcdabcd");
    s.assign(&s);
    EXPECT_STREQ(s.cString(), "abcdabcd");
}

// Strings only read, such as the configuration's, are asked for their text by several
// threads at once (a status page and a job's notice): all of them get the same copy.
TEST(TemporaryStrings, ReadersAtOnceShareOneCopyOfTheText) {
    constexpr int readers = 4;
    for (int round = 0; round < 2000; round++) {
        // Every round needs a new string, because only the first requests for its text can compete
        // to build the copy.
        String shared("QVBSIM CD-RW CW-5280 1.00");
        std::atomic<int> ready{0};
        const char* seen[readers] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; i++)
            threads.emplace_back([&, i] {
                // Each thread reports itself and spins until all four have done so, which brings
                // the calls as close together as possible.
                ready++;
                while (ready.load() < readers) {
                }
                seen[i] = shared.cString();
            });
        for (std::thread& t : threads)
            t.join();
        // These are plain pointers, so the addresses are compared and not the characters: equal
        // text in two separate copies would fail.
        for (int i = 1; i < readers; i++)
            ASSERT_EQ(seen[i], seen[0]) << "round " << round;
        ASSERT_STREQ(seen[0], "QVBSIM CD-RW CW-5280 1.00");
    }
}

TEST(StringBufferErrors, RangeErrorsCarryTheDocumentedTexts) {
    String abc("abc");
    // Begin and end may be equal, even near the end of the text; the result is an empty string and
    // no error.
    std::unique_ptr<String> empty(abc.substring(2, 2));
    EXPECT_EQ(empty->length(), 0);
    try {
        // The delete only matters if no exception comes: the returned string is then released
        // before the test fails.
        delete abc.substring(2, 4);
        FAIL();
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "StringBuffer::substring: beginIndex = 2, endIndex = 4, len = 3");
    }
    try {
        abc.charAt(-1);
        FAIL();
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "StringBuffer::charAt: index = -1, len = 3");
    }
    StringBuffer b("xy");
    try {
        // Valid positions are 0 and 1, so 2 is the first one outside. The buffer must be unchanged
        // after the refusal.
        b.setCharAt(2, 'z');
        FAIL();
    } catch (Exception* e) {
        EXPECT_EQ(messageOf(e), "StringBuffer::setCharAt: index = 2, len = 2");
    }
    EXPECT_TRUE(b.equals("xy"));
}

TEST(StringBufferEdit, InsertRemoveAndGrowth) {
    StringBuffer b(2, 3);
    // The text grows from "world" to "hello world", then "hello world12", then "hello, world12".
    // b.length() has to be 11, read after the two earlier inserts; C++17 guarantees this by
    // evaluating the object of a call before its arguments.
    b.insert(0, "world").insert(0, "hello ").insert(b.length(), 12).insert(5, ',');
    EXPECT_TRUE(b.equals("hello, world12"));
    // Removing 5 to 6 takes out the comma and leaves 13 characters. The end 100 of the second
    // range is cut to that length, so only "12" goes.
    b.remove(5, 6).remove(11, 100);
    EXPECT_TRUE(b.equals("hello world"));
    // Inserting a piece of the buffer into itself.
    b.insert(0, b.data(), 6, 5);
    // Offset 6 and count 5 pick "world" out of the buffer itself, so the source lies in the very
    // storage that the insert shifts or replaces.
    EXPECT_TRUE(b.equals("worldhello world"));
}

TEST(StringQueries, SearchCompareAndReplace) {
    String s("a.b.c");
    EXPECT_EQ(s.indexOf("."), 1);
    // The dots are at 1 and 3, so a search from 2 skips the first. A start beyond the end finds
    // nothing and is no error.
    EXPECT_EQ(s.indexOf(".", 2), 3);
    EXPECT_EQ(s.indexOf(".", 99), -1);
    EXPECT_EQ(s.lastIndexOf("."), 3);
    EXPECT_TRUE(s.startsWith("") && s.endsWith("") && s.endsWith(".c"));
    std::unique_ptr<String> r(s.replace('.', '/'));
    EXPECT_STREQ(r->cString(), "a/b/c");
    // The comparison ignores case, and a text that only continues another one counts as the
    // greater.
    EXPECT_EQ(String("logDir").compareTo("LOGDIR"), 0);
    EXPECT_LT(String("abc").compareTo("ABD"), 0);
    EXPECT_GT(String("abcd").compareTo("abc"), 0);
    EXPECT_TRUE(String("Off").equalsIgnoreCase("OFF"));
}

TEST(StringBufferCounters, WarningEveryHundredLiveBuffers) {
    // Only the counters are observable here; the warning goes to the diagnostic log.
    long long before = StringBuffer::liveCount();
    {
        // The inner block destroys all 250 buffers before the second count. Counts are taken
        // relative to the start, since other buffers may be alive in the process.
        std::vector<std::unique_ptr<StringBuffer>> many;
        for (int i = 0; i < 250; i++)
            many.push_back(std::make_unique<StringBuffer>());
        EXPECT_EQ(StringBuffer::liveCount(), before + 250);
    }
    EXPECT_EQ(StringBuffer::liveCount(), before);
}

TEST(Tokenizer, AdjacentDelimitersAndEnd) {
    // The second argument is a set of single delimiters, here comma and blank. Leading, adjacent
    // and trailing ones produce no empty tokens.
    StringTokenizer t("  one,,two ", ", ");
    EXPECT_STREQ(t.nextToken(), "one");
    EXPECT_STREQ(t.nextToken(), "two");
    EXPECT_FALSE(t.hasMoreTokens());
    try {
        t.nextToken();
        FAIL();
    } catch (NoSuchElementException* e) {
        delete e;
    }
    StringTokenizer u("key=value with blanks", "=");
    EXPECT_STREQ(u.nextToken(), "key");
    // The delimiters can change between calls. The "=" after the key is already consumed, and with
    // only a newline as delimiter the blanks stay in the token.
    EXPECT_STREQ(u.nextToken("\n"), "value with blanks");
}

TEST(ValueParsing, BooleanTable) {
    // Case and surrounding blanks do not matter, but anything else around the word does: "on x" is
    // refused, and so are the empty text, "yes" and "2".
    struct Case {
        const char* text;
        int expected; // 1 true, 0 false, -1 throws
    } cases[] = {{"1", 1}, {"on", 1},   {"TRUE", 1}, {" \toff\t ", 0}, {"Off", 0}, {"false", 0},
                 {"0", 0}, {"yes", -1}, {"", -1},    {"on x", -1},     {"2", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.expected < 0) {
            try {
                parseBoolean(c.text);
                FAIL();
            } catch (Exception* e) {
                EXPECT_EQ(messageOf(e), "invalid boolean");
            }
        } else {
            EXPECT_EQ(parseBoolean(c.text), c.expected == 1);
        }
    }
}

TEST(ValueParsing, IntegerTable) {
    // A null error marks a row that must parse. Unlike a boolean, an empty text is accepted and
    // gives 0; "on" and "off" count as 1 and 0, and in "3on" the word wins over the digit. Blanks
    // may lead but not separate digits.
    struct Case {
        const char* text;
        int expected;
        const char* error;
    } cases[] = {{"12", 12, nullptr},
                 {"  -12", -12, nullptr},
                 {"", 0, nullptr},
                 {"on", 1, nullptr},
                 {"off", 0, nullptr},
                 {"3on", 1, nullptr},
                 {"12x", 0, "invalid integer <12x>"},
                 {"1 2", 0, "invalid integer <1 2>"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error != nullptr) {
            try {
                parseInteger(c.text);
                FAIL();
            } catch (Exception* e) {
                EXPECT_EQ(messageOf(e), c.error);
            }
        } else {
            EXPECT_EQ(parseInteger(c.text), c.expected);
        }
    }
}

TEST(Values, ClassNamesAndTexts) {
    // Through the base class, as the configuration's typed values are asked: the class
    // test and the text follow the object's own class and its current value.
    Integer i(-5);
    Boolean b(true);
    String s("x");
    struct Case {
        Object* object;
        const char* className;
        const char* notItsClass;
        const char* text;
    };
    // The second row's wrong name differs from the right one only in case, so class names are
    // compared exactly.
    const Case cases[] = {{&i, "Integer", "Boolean", "-5"},
                          {&b, "Boolean", "boolean", "true"},
                          {&s, "String", "Integer", "x"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.className);
        EXPECT_TRUE(c.object->instanceOf(c.className));
        EXPECT_TRUE(c.object->instanceOf("Object"));
        EXPECT_FALSE(c.object->instanceOf(c.notItsClass));
        EXPECT_FALSE(c.object->instanceOf(nullptr));
        // toString() returns a new string that belongs to the caller.
        std::unique_ptr<String> text(c.object->toString());
        EXPECT_STREQ(text->cString(), c.text);
    }
    // The smallest int is written as a difference because 2147483648 itself does not fit an int.
    // Its positive counterpart does not exist either, so turning it into text cannot simply negate
    // it.
    i.setValue(-2147483647 - 1);
    b.setValue(false);
    std::unique_ptr<String> it(static_cast<Object&>(i).toString());
    std::unique_ptr<String> bt(static_cast<Object&>(b).toString());
    EXPECT_STREQ(it->cString(), "-2147483648");
    EXPECT_STREQ(bt->cString(), "false");
}

TEST(Exceptions, MessageAndPage) {
    // What a catch site reads: the message and the help page, whichever constructor
    // built it; the temporary arguments are taken over (ASan sees a leak otherwise).
    auto thrown = [](const std::function<void()>& f) -> std::unique_ptr<Exception> {
        try {
            f();
        } catch (Exception* e) {
            // The caught pointer passes to the caller, which frees it. A null result means that
            // nothing was thrown, hence the check before each use.
            return std::unique_ptr<Exception>(e);
        }
        return nullptr;
    };
    std::unique_ptr<Exception> e = thrown([] {
        throw new Exception(emptyString.append("bad ")->append(1),
                            emptyString.append("/config/error/x.html"));
    });
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->getMessage().cString(), "bad 1");
    EXPECT_STREQ(e->getPage().cString(), "/config/error/x.html");

    std::unique_ptr<Exception> f = thrown([] { throw new Exception("%s=%d", "n", 3); });
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->getMessage().cString(), "n=3");
    // The formatting constructor has no place for a help page, so the page is empty and not null.
    EXPECT_EQ(f->getPage().length(), 0);

    // A long formatted message is cut at 4095 characters, never written past its buffer.
    std::string longText(5000, 'y');
    std::unique_ptr<Exception> g(new Exception("%s", longText.c_str()));
    EXPECT_EQ(g->getMessage().length(), 4095);

    // A missing message or page is empty.
    std::unique_ptr<Exception> none(new Exception(nullptr, emptyString.append("/help")));
    EXPECT_EQ(none->getMessage().length(), 0);
    EXPECT_STREQ(none->getPage().cString(), "/help");
}
