// The checksum listing: progress lines per MiB and one digest line per file.
#include "SessionHarness.h"

#include "foundation/Exception.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>

using protocoltest::Conversation;

namespace {

// Bytes that differ from piece to piece, so that a piece fed twice or left out changes the digest.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    // 251 does not divide a MiB: 1048576 % 251 is 149, so the second MiB starts with 149 where the
    // first starts with 0, and no two of the three pieces are alike.
    for (size_t i = 0; i < size; i++)
        data[i] = static_cast<char>(i % 251);
    return data;
}

class Checksums : public ::testing::Test {
protected:
    std::vector<std::string> listing(const std::string& path, const std::string& name) {
        // Calls the server directly instead of through run(), so no greeting or closing reply has
        // to be stripped. output() takes the lines out of the buffer, so a second listing in the
        // same test starts empty.
        talk.server().sendChecksums(path.c_str(), name.c_str());
        return talk.output();
    }
    TempDir files{"qvbchecksums"};
    Conversation talk;
};

} // namespace

TEST_F(Checksums, ThreeMebibytesGiveThreeProgressLinesAndAFinalZero) {
    files.write("big.bin", pattern(3 * 1024 * 1024));
    // The file ends exactly on a piece boundary, so the last count is 0. The digest line drops the
    // leading slash of the name.
    EXPECT_EQ(listing(files.file("big.bin"), "/disc/big.bin"),
              (std::vector<std::string>{"711 1024 KB", "711 1024 KB", "711 1024 KB", "711 0 KB",
                                        "710 b9e8be962fa541bad8cd7e526acd4ffc   disc/big.bin"}));
}

TEST_F(Checksums, PartialPiecesCountAsWholeKilobytes) {
    files.write("small", "0123456789");
    files.write("odd", pattern(3 * 1024 * 1024 + 1));
    EXPECT_EQ(
        listing(files.file("small"), "small"),
        (std::vector<std::string>{"711 1 KB", "710 781e5e245d69b566979b86e28d23f2c7   small"}));
    // The byte after the third MiB is the last line's count, not a fourth progress line.
    EXPECT_EQ(listing(files.file("odd"), "odd"),
              (std::vector<std::string>{"711 1024 KB", "711 1024 KB", "711 1024 KB", "711 1 KB",
                                        "710 aca93c73c1fa0142b72f9a87dca0cd47   odd"}));
}

TEST_F(Checksums, DirectoriesAreWalkedWithTheLinkNameAndNamesEncoded) {
    files.write("tree/sub/a b", "0123456789");
    files.write("tree/empty", "");
    std::vector<std::string> lines = listing(files.file("tree/"), "linked/");
    // The order of a directory walk is not fixed, so the digest lines are compared as a set. The
    // size of 4 covers the rest: two files with one progress and one digest line each.
    std::set<std::string> digests;
    for (const std::string& l : lines)
        if (l.rfind("710 ", 0) == 0)
            digests.insert(l);
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_EQ(digests,
              (std::set<std::string>{"710 781e5e245d69b566979b86e28d23f2c7   linked/sub/a%20b",
                                     "710 d41d8cd98f00b204e9800998ecf8427e   linked/empty"}));
}

TEST_F(Checksums, AMissingFileIsReported) {
    std::string missing = files.file("gone");
    try {
        talk.server().sendChecksums(missing.c_str(), "gone");
        FAIL() << "no exception";
    } catch (Exception* e) {
        // The exception is thrown as a pointer, so the guard has to delete it.
        std::unique_ptr<Exception> guard(e);
        EXPECT_EQ(e->getMessage().cString(), "Cannot read " + missing + " on the server");
    }
    EXPECT_TRUE(talk.output().empty());
}
