/*
 * Checks how theConfig.contentType turns a file name into a media type by searching the text in
 * theConfig.mimeTypes. Each test hands a table and its expected answers to expectTypes, which
 * installs the table in the global theConfig and then looks the names up. The table stays there
 * afterwards, so a test must install its own before it relies on a lookup.
 */
#include "config/Config.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct TypeCase {
    const char* file;
    const char* type;
};

void expectTypes(const char* mimeTypes, std::initializer_list<TypeCase> cases) {
    // This must come before the loop, since the lookups read the text from theConfig.
    theConfig.mimeTypes.assign(mimeTypes);
    // A mismatch doesn't end the loop, and the file name printed with it tells which row failed.
    for (const TypeCase& c : cases)
        EXPECT_EQ(std::string(theConfig.contentType(c.file).cString()), c.type) << c.file;
}

} // namespace

TEST(ContentType, AnEndingCountsOnlyAsAWholeWordAfterTheType) {
    // Separators and line ends are mixed on purpose, and the last line has no line feed. For
    // "archive.tar.css" only "css" after the last dot is looked up; "a." leaves an empty ending,
    // which must match nothing.
    expectTypes("text/html\thtml htm\n"
                "text/plain\ttxt\n"
                "image/png png\r\n"
                "text/css css\n"
                "application/x-last\tlast",
                {
                    {"index.html", "text/html"},
                    {"index.htm", "text/html"},       // before the line feed
                    {"notes.txt", "text/plain"},      // after a tab
                    {"logo.png", "image/png"},        // before a carriage return
                    {"x.last", "application/x-last"}, // the end of the text is a blank
                    {"html", "text/html"},            // no dot: the whole name is the ending
                    {"archive.tar.css", "text/css"},
                    {"INDEX.HTML", "application/octet-stream"}, // letter case counts
                    {"a.ht", "application/octet-stream"},       // part of "html"
                    {"a.tml", "application/octet-stream"},
                    {"a.text", "application/octet-stream"}, // the type words are not endings
                    {"a.", "application/octet-stream"},
                    {"a.gif", "application/octet-stream"},
                });
}

TEST(ContentType, NothingReadGivesBytes) {
    expectTypes("", {{"index.html", "application/octet-stream"}});
}

TEST(ContentType, TheShippedFileCoversTheWebFiles) {
    std::string text = readFile(std::string(QVB_SOURCE_DIR) + "/etc/mime.types");
    // Stops here on an empty text, which would otherwise show up as a mismatch in every row but
    // README.
    ASSERT_FALSE(text.empty());
    expectTypes(text.c_str(), {
                                  {"status.html", "text/html"},
                                  {"default.css", "text/css"},
                                  {"penguin.png", "image/png"},
                                  {"Pellandrimox.jar", "application/java-archive"},
                                  {"launch.jnlp", "application/x-java-jnlp-file"},
                                  {"session.iso", "application/x-iso9660-image"},
                                  {"track.wav", "audio/x-wav"},
                                  {"README", "application/octet-stream"},
                              });
}
