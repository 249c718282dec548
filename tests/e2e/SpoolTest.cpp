// Spool sessions and uploads through the real daemon: waiting for a slot, trees
// read back from the spool, quotas, dropped connections, links with checksums,
// the local upload check, the listing of server-side files, and what sessions
// look like after the daemon was stopped or killed and started again.
#include "protocol/Accounts.h"
#include "spool/Store.h"
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"
#include "support/SslClient.h"
#include "support/TempDir.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// writeFile with the missing directories made first.
void writeFileIn(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, content);
}

bool isLinkTo(const std::string& path, const std::string& target) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n > 0 && std::string(buffer, static_cast<size_t>(n)) == target;
}

bool isRegular(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string md5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned i = 0; i < length; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

class SpoolSession : public DaemonFixture {
protected:
    void SetUp() override {
        writeFile(sandbox.configDir() + "/accounts", std::string("anna:") +
                                                         Accounts::hash("secret").cString() +
                                                         ":anna@example.org\n");
    }
    // A client logged in as anna with the session `name` newly made.
    std::unique_ptr<LineClient> annaWithSession(const std::string& name,
                                                const char* command = "newSession") {
        auto client = std::make_unique<LineClient>(sandbox.port());
        EXPECT_EQ(client->command("setProtocol 5").final, "OK ");
        EXPECT_EQ(client->command("login anna secret").final, "OK LOGIN completed");
        EXPECT_EQ(client->command(std::string(command) + " " + name).final, "OK ");
        return client;
    }
    static Reply putFile(LineConnection& client, const std::string& name, const std::string& data,
                         const std::string& mode = "644", const std::string& mtime = "1000") {
        client.sendRaw("putFile " + name + " " + std::to_string(data.size()) + " " + mode + " " +
                       mtime + "\n" + data);
        return client.readReply();
    }
    static Reply putPiece(LineConnection& client, const std::string& data) {
        client.sendRaw("putFileContinue " + std::to_string(data.size()) + "\n" + data);
        return client.readReply();
    }
    std::string spool(const std::string& relative) const {
        return sandbox.path("spool/" + relative);
    }
};

} // namespace

TEST_F(SpoolSession, SessionsWaitForAFreeSlotWithTheirRankAndMayCancel) {
    sandbox.set("maxOpenSessions", "1");
    start();
    LineClient first(sandbox.port()), second(sandbox.port()), third(sandbox.port());
    ASSERT_EQ(first.command("newSession").final, "OK ");

    std::string line;
    second.sendRaw("newSession\n");
    ASSERT_TRUE(second.readLine(line));
    EXPECT_EQ(line, "HINT rank 1");
    third.sendRaw("newSession\n");
    ASSERT_TRUE(third.readLine(line));
    EXPECT_EQ(line, "HINT rank 2");

    EXPECT_EQ(first.command("closeSession").final, "OK ");
    EXPECT_EQ(second.readReply().final, "OK ");
    // The third moves up one place, then gives up.
    ASSERT_TRUE(third.readLine(line));
    EXPECT_EQ(line, "HINT rank 1");
    third.sendRaw("cancel\n");
    EXPECT_EQ(third.readReply().final, "ERR Waiting for session cancelled.");
    // "cancel" itself is not answered; the next command is.
    EXPECT_EQ(third.command("noop").final, "OK ");

    second.close();
    EXPECT_EQ(third.command("newSession").final, "OK ");
    EXPECT_EQ(first.command("noop").final, "OK ");
}

TEST_F(SpoolSession, UploadedTreeReadsBackByteForByte) {
    start();
    auto client = annaWithSession("tree");
    std::map<std::string, std::string> files = {
        {"readme.txt", "hello\n"},
        {"empty", ""},
        {"bin/all-bytes", seededBytes(256 * 1024 + 17, 1)},
        {"dir one/deep/er/file.dat", seededBytes(70000, 2)},
    };
    for (const auto& [name, data] : files) {
        std::string encoded = name;
        if (encoded.find(' ') != std::string::npos)
            encoded.replace(encoded.find(' '), 1, "%20");
        EXPECT_EQ(putFile(*client, encoded, data, "640", "1234567").final, "OK file stored")
            << name;
    }
    EXPECT_EQ(client->command("mkdir empty-dir 755 7654321").final, "OK directory created");
    EXPECT_EQ(client->command("putFile short 3 644").final, "ERR error in command");

    // In pieces; the pieces arrive as one file.
    std::string big = seededBytes(600000, 3);
    EXPECT_EQ(client->command("putFileStart pieces/big.bin").final, "OK file created");
    for (size_t at = 0; at < big.size(); at += 250000)
        EXPECT_EQ(putPiece(*client, big.substr(at, 250000)).final, "OK file continued");
    EXPECT_EQ(client->command("putFileEnd 600 2345678").final, "OK file closed");
    files["pieces/big.bin"] = big;

    EXPECT_TRUE(client->command("listSessions").hasLine("HINT tree"));
    EXPECT_EQ(client->command("closeSession").final, "OK ");
    // The info file is written when the session is closed.
    Reply info = client->command("getSessionInfo tree");
    EXPECT_EQ(info.lines, (std::vector<std::string>{"HINT files 5", "HINT tracks 1"}));

    for (const auto& [name, data] : files) {
        std::string path = spool("anna-tree/track001/" + name);
        EXPECT_TRUE(readFile(path) == data) << name;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, name == "pieces/big.bin" ? 0600u : 0640u) << name;
        EXPECT_EQ(st.st_mtime, name == "pieces/big.bin" ? 2345678 : 1234567) << name;
    }
    struct stat st {};
    ASSERT_EQ(stat(spool("anna-tree/track001/empty-dir").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mtime, 7654321);
    long long total = 0;
    for (const auto& entry : files)
        total += static_cast<long long>(entry.second.size());
    EXPECT_EQ(readFile(spool("anna-tree/QVBserver.info")),
              "sizeInKBytes=" + std::to_string((total + 1023) / 1024) +
                  "\nfiles=5\ntracks=1\n# name anna tree\n");

    // Opening it again tells what it holds and adds a new data directory.
    auto again = annaWithSession("tree", "openSession");
    EXPECT_EQ(putFile(*again, "more.txt", "more").final, "OK file stored");
    EXPECT_EQ(readFile(spool("anna-tree/track002/more.txt")), "more");
}

// Over SSL an upload cannot be spliced: it is decrypted into pieces that are filled
// before they are written. Every byte must arrive in order, whole and in pieces, and the
// connection must stay in step after a refused upload.
TEST_F(SpoolSession, UploadsOverSslArriveWholeAndInStep) {
    sandbox.set("SSL", "true");
    sandbox.set("maxMBytesPerSession", "4");
    start();
    SslClient client(sandbox.port());
    ASSERT_TRUE(client.secure());
    ASSERT_EQ(client.greeting().final, "OK connected");
    EXPECT_EQ(client.command("login anna secret").final, "OK LOGIN completed");
    EXPECT_EQ(client.command("newSession tls").final, "OK ");
    std::string whole = seededBytes(3 * 1048576 + 5, 11);
    EXPECT_EQ(putFile(client, "whole.bin", whole).final, "OK file stored");
    std::string pieces = seededBytes(600001, 12);
    EXPECT_EQ(client.command("putFileStart pieces.bin").final, "OK file created");
    for (size_t at = 0; at < pieces.size(); at += 200000)
        EXPECT_EQ(putPiece(client, pieces.substr(at, 200000)).final, "OK file continued");
    EXPECT_EQ(client.command("putFileEnd 644 1000").final, "OK file closed");
    EXPECT_EQ(putFile(client, "over.bin", seededBytes(1048576, 13)).final, "ERR session to big");
    EXPECT_EQ(client.command("noop").final, "OK ");
    EXPECT_TRUE(readFile(spool("anna-tls/track001/whole.bin")) == whole);
    EXPECT_TRUE(readFile(spool("anna-tls/track001/pieces.bin")) == pieces);
}

TEST_F(SpoolSession, OpenSessionReportsFilesAndTracks) {
    start();
    {
        auto client = annaWithSession("report");
        EXPECT_EQ(putFile(*client, "a", "a").final, "OK file stored");
        EXPECT_EQ(putFile(*client, "b", "b").final, "OK file stored");
    }
    LineClient client(sandbox.port());
    ASSERT_EQ(client.command("login anna secret").final, "OK LOGIN completed");
    // The session is closed by the connection's end, which the server sees a moment later.
    Reply reply;
    ASSERT_TRUE(waitFor([&] {
        reply = client.command("openSession report");
        return reply.final != "ERR The session ID is already active.";
    }));
    EXPECT_EQ(reply.final, "OK ");
    EXPECT_EQ(reply.lines, (std::vector<std::string>{"HINT files 2", "HINT tracks 1"}));
}

TEST_F(SpoolSession, NamesThatLeaveTheSessionAreRefused) {
    start();
    auto client = annaWithSession("safe");
    const std::string refused = "ERR file name contains /../";
    // Refused before any data is read: the client sends none for a refused name.
    EXPECT_EQ(putFile(*client, "../../evil", "").final, refused);
    EXPECT_EQ(client->command("putFileStart a/../../evil").final, refused);
    EXPECT_EQ(client->command("mkdir .. 755 0").final, refused);
    EXPECT_EQ(client->command("remove ../../anna-other").final, refused);
    EXPECT_EQ(client->command("putDummy ../d 100 644 0 text").final, refused);
    EXPECT_EQ(client->command("linkFile ../etc x").final, refused);
    EXPECT_EQ(client->command("linkFile x ../y").final, refused);
    EXPECT_EQ(client->command("linkTrack ../t.wav wav").final, refused);
    EXPECT_EQ(client->command("list ..").final, refused);
    EXPECT_FALSE(fileExists(sandbox.path("evil")));
    EXPECT_FALSE(fileExists(spool("evil")));
    EXPECT_EQ(client->command("noop").final, "OK ");
}

TEST_F(SpoolSession, QuotasRefuseUploadsAndKeepTheConnectionInStep) {
    sandbox.set("maxMBytesPerSession", "1");
    start();
    auto client = annaWithSession("q");
    EXPECT_EQ(putFile(*client, "fits", seededBytes(1048576, 4)).final, "OK file stored");
    EXPECT_EQ(putFile(*client, "one-more", "x").final, "ERR session to big");
    EXPECT_EQ(client->command("noop").final, "OK ");
    EXPECT_EQ(readFile(spool("anna-q/track001/fits")).size(), 1048576u);
}

TEST_F(SpoolSession, FullSpoolSaysOutOfDiskSpaceAndLosesNoOpenSession) {
    sandbox.set("maxMBytesInSpoolDir", "1");
    start();
    auto holder = annaWithSession("holder");
    std::string kept = seededBytes(700000, 5);
    EXPECT_EQ(putFile(*holder, "kept", kept).final, "OK file stored");
    auto other = annaWithSession("other");
    EXPECT_EQ(putFile(*other, "more", seededBytes(700000, 6)).final, "ERR out of disk space");
    EXPECT_EQ(other->command("noop").final, "OK ");
    EXPECT_TRUE(readFile(spool("anna-holder/track001/kept")) == kept);
    // Once the holder is closed its session may make room.
    EXPECT_EQ(holder->command("closeSession").final, "OK ");
    EXPECT_EQ(putFile(*other, "small", seededBytes(400000, 6)).final, "OK file stored");
    EXPECT_FALSE(fileExists(spool("anna-holder")));
}

// An upload that could not fit even with every closed session gone is refused before
// anything is evicted: the sessions of others stay.
TEST_F(SpoolSession, AnUploadThatCannotFitEvictsNothing) {
    sandbox.set("maxMBytesInSpoolDir", "1");
    start();
    for (const char* name : {"first", "second"}) {
        auto client = annaWithSession(name);
        EXPECT_EQ(putFile(*client, "kept", seededBytes(300000, 5)).final, "OK file stored");
        EXPECT_EQ(client->command("closeSession").final, "OK ");
    }
    LineClient anonymous(sandbox.port());
    ASSERT_EQ(anonymous.command("newSession").final, "OK ");
    EXPECT_EQ(putFile(anonymous, "z.bin", seededBytes(2500000, 6)).final, "ERR out of disk space");
    EXPECT_EQ(anonymous.command("noop").final, "OK ");
    EXPECT_TRUE(fileExists(spool("anna-first/track001/kept")));
    EXPECT_TRUE(fileExists(spool("anna-second/track001/kept")));
    // One that fits once a closed session is gone still makes its room, with one.
    EXPECT_EQ(putFile(anonymous, "fits.bin", seededBytes(600000, 7)).final, "OK file stored");
    EXPECT_NE(fileExists(spool("anna-first")), fileExists(spool("anna-second")));
}

TEST_F(SpoolSession, DroppedConnectionLeavesAConsistentSession) {
    start();
    {
        auto client = annaWithSession("drop");
        client->sendRaw("putFile partial 1000000 644 0\n" + seededBytes(5000, 7));
        client->close();
    }
    ASSERT_TRUE(daemon->waitForText("unexpected end of inStream"));
    ASSERT_TRUE(daemon->waitForText("Server::~Server terminated"));
    EXPECT_EQ(readFile(spool("anna-drop/QVBserver.info")),
              "sizeInKBytes=5\nfiles=1\ntracks=1\n# name anna drop\n");
    EXPECT_TRUE(readFile(spool("anna-drop/track001/partial")) == seededBytes(5000, 7));

    auto client = annaWithSession("drop", "openSession");
    EXPECT_EQ(putFile(*client, "partial", "whole").final, "OK file stored");
    EXPECT_EQ(readFile(spool("anna-drop/track002/partial")), "whole");
}

TEST_F(SpoolSession, LinkedFilesWithChecksums) {
    start();
    std::string a = seededBytes(10, 8), b = seededBytes(3 * 1048576, 9);
    writeFileIn(sandbox.path("export/docs/a.txt"), a);
    writeFileIn(sandbox.path("export/docs/sub/b.bin"), b);
    auto client = annaWithSession("links");
    Reply reply = client->command("linkFile docs/sub/b.bin b.bin md5");
    EXPECT_EQ(reply.final, "OK file linked");
    EXPECT_EQ(reply.lines, (std::vector<std::string>{"711 1024 KB", "711 1024 KB", "711 1024 KB",
                                                     "711 0 KB", "710 " + md5(b) + "   b.bin"}));
    reply = client->command("linkFile docs/ copy/docs md5");
    EXPECT_EQ(reply.final, "OK file linked");
    EXPECT_TRUE(reply.hasLine("710 " + md5(a) + "   copy/docs/a.txt"));
    EXPECT_TRUE(
        isLinkTo(spool("anna-links/track001/b.bin"), sandbox.path("export/docs/sub/b.bin")));
    EXPECT_TRUE(isLinkTo(spool("anna-links/track001/copy/docs"), sandbox.path("export/docs")));
    EXPECT_EQ(client->command("linkFile nothere x").final,
              "ERR The file nothere does not exist on the server");
    EXPECT_EQ(client->command("linkTrack nothere.wav wav").final,
              "ERR Track nothere.wav does not exist on the server");
    // A link is no way out of the session.
    EXPECT_EQ(putFile(*client, "copy/docs/a.txt", "evil").final, "ERR file name contains link");
    EXPECT_TRUE(readFile(sandbox.path("export/docs/a.txt")) == a);
}

TEST_F(SpoolSession, LocalUploadsAreLinkedOnlyWhenTheyMatch) {
    start();
    std::string small = seededBytes(200000, 10), large = seededBytes(1600000, 11);
    std::string smallPath = sandbox.path("local/small.bin"),
                largePath = sandbox.path("local/large.bin");
    writeFileIn(smallPath, small);
    writeFileIn(largePath, large);
    auto client = annaWithSession("local");

    EXPECT_EQ(client->command("putFileStart same.bin " + smallPath).final, "OK file created");
    EXPECT_EQ(putPiece(*client, small.substr(0, 120000)).final, "OK file continued");
    EXPECT_EQ(putPiece(*client, small.substr(120000)).final, "OK file continued");
    EXPECT_EQ(client->command("putFileEnd 644 0").final, "OK file closed");
    EXPECT_TRUE(isLinkTo(spool("anna-local/track001/same.bin"), smallPath));

    std::string changed = small;
    changed[150000] ^= 1;
    EXPECT_EQ(client->command("putFileStart changed.bin " + smallPath).final, "OK file created");
    EXPECT_EQ(putPiece(*client, changed.substr(0, 120000)).final, "OK file continued");
    EXPECT_EQ(putPiece(*client, changed.substr(120000)).final, "OK file continued");
    EXPECT_EQ(client->command("putFileEnd 644 0").final, "OK file closed");
    EXPECT_TRUE(isRegular(spool("anna-local/track001/changed.bin")));
    EXPECT_TRUE(readFile(spool("anna-local/track001/changed.bin")) == changed);

    // A shorter upload of the same beginning is not the local file.
    EXPECT_EQ(client->command("putFileStart head.bin " + smallPath).final, "OK file created");
    EXPECT_EQ(putPiece(*client, small.substr(0, 1000)).final, "OK file continued");
    EXPECT_EQ(client->command("putFileEnd 644 0").final, "OK file closed");
    EXPECT_TRUE(readFile(spool("anna-local/track001/head.bin")) == small.substr(0, 1000));

    // The first MiB decides for a large file.
    EXPECT_EQ(client->command("putFileStart large.bin " + largePath).final, "OK file created");
    EXPECT_EQ(putPiece(*client, large.substr(0, 1000000)).final, "OK file continued");
    EXPECT_EQ(putPiece(*client, large.substr(1000000, 300000)).final, "OK file linked");
    EXPECT_EQ(putPiece(*client, large.substr(1300000)).final, "OK file linked");
    EXPECT_EQ(client->command("putFileEnd 644 0").final, "OK file closed");
    EXPECT_TRUE(isLinkTo(spool("anna-local/track001/large.bin"), largePath));
    EXPECT_EQ(client->command("noop").final, "OK ");
}

// Only a file the connecting user could read anyway is linked; any other is stored as
// the bytes came, and the server never reads it for the client. The test's client runs
// as the user of the test, so a file of another user that is not world-readable, or
// one in a directory only another user may enter, is not linked.
TEST_F(SpoolSession, LocalUploadLinksOnlyFilesTheClientCouldRead) {
    start();
    std::string data = seededBytes(5000, 13);
    struct Case {
        const char* name;
        mode_t fileMode;
        uid_t fileOwner;
        mode_t dirMode;
        uid_t dirOwner;
        bool linked;
    } cases[] = {
        {"own.bin", 0600, geteuid(), 0700, geteuid(), true},
        {"public.bin", 0644, 4711, 0755, 4711, true},
        {"foreign.bin", 0600, 4711, 0755, geteuid(), false},
        {"closedDir.bin", 0644, 4711, 0700, 4711, false},
    };
    auto client = annaWithSession("readable");
    for (const Case& c : cases) {
        std::string dir = sandbox.path(std::string("local-") + c.name);
        std::string path = dir + "/" + c.name;
        writeFileIn(path, data);
        ASSERT_EQ(chmod(path.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown(path.c_str(), c.fileOwner, c.fileOwner), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
        ASSERT_EQ(chown(dir.c_str(), c.dirOwner, c.dirOwner), 0);
        // The sandbox's own directories are the test user's.
        EXPECT_EQ(client->command(std::string("putFileStart ") + c.name + " " + path).final,
                  "OK file created");
        EXPECT_EQ(putPiece(*client, data).final, "OK file continued");
        EXPECT_EQ(client->command("putFileEnd 644 0").final, "OK file closed");
        std::string stored = spool(std::string("anna-readable/track001/") + c.name);
        EXPECT_EQ(isLinkTo(stored, path), c.linked) << c.name;
        EXPECT_EQ(isRegular(stored), !c.linked) << c.name;
        EXPECT_TRUE(readFile(stored) == data) << c.name;
    }
}

// A linked local file is in the session as much as an uploaded one: it counts against
// the session's limit (refused at its start when it cannot fit) and the spool's.
TEST_F(SpoolSession, LocalUploadsCountAgainstTheLimits) {
    sandbox.set("maxMBytesPerSession", "2");
    start();
    std::string large = seededBytes(1600000, 13);
    std::string largePath = sandbox.path("local/large.bin");
    std::string hugePath = sandbox.path("local/huge.bin");
    writeFileIn(largePath, large);
    writeFileIn(hugePath, seededBytes(2200000, 14));
    auto linkLarge = [&](LineClient& client, const std::string& name) {
        EXPECT_EQ(client.command("putFileStart " + name + " " + largePath).final,
                  "OK file created");
        EXPECT_EQ(putPiece(client, large.substr(0, 1000000)).final, "OK file continued");
        Reply linked = putPiece(client, large.substr(1000000));
        EXPECT_EQ(client.command("putFileEnd 644 0").final, "OK file closed");
        return linked.final;
    };
    {
        auto client = annaWithSession("limit");
        EXPECT_EQ(client->command("putFileStart huge.bin " + hugePath).final, "ERR session to big");
        EXPECT_EQ(linkLarge(*client, "a.bin"), "OK file linked");
        EXPECT_EQ(client->command("putFileStart b.bin " + largePath).final, "ERR session to big");
        EXPECT_EQ(putFile(*client, "c.bin", seededBytes(600000, 15)).final, "ERR session to big");
        EXPECT_EQ(client->command("closeSession").final, "OK ");
    }
    EXPECT_EQ(readFile(spool("anna-limit/QVBserver.info")).substr(0, 18), "sizeInKBytes=1563\n");

    // The spool holds 2 MB: the open session's linked file leaves no room for another.
    daemon->stop();
    sandbox.set("maxMBytesPerSession", "800");
    sandbox.set("maxMBytesInSpoolDir", "2");
    start();
    auto holder = annaWithSession("holder");
    EXPECT_EQ(linkLarge(*holder, "a.bin"), "OK file linked");
    auto other = annaWithSession("other");
    EXPECT_EQ(linkLarge(*other, "a.bin"), "ERR out of disk space");
    EXPECT_FALSE(fileExists(spool("anna-other/track001/a.bin")));
    EXPECT_EQ(other->command("noop").final, "OK ");
}

// A relative path names no file the client can mean, and a link made from it would
// resolve inside the session: the upload is stored as it came.
TEST_F(SpoolSession, RelativeLocalPathIsAnOrdinaryUpload) {
    start();
    std::string data = seededBytes(5000, 12);
    std::string path = sandbox.path("local/rel.bin");
    writeFileIn(path, data);
    std::string relative =
        std::filesystem::relative(path, std::filesystem::current_path()).string();
    ASSERT_NE(relative.front(), '/');
    auto client = annaWithSession("relative");
    EXPECT_EQ(client->command("putFileStart rel.bin " + relative).final, "OK file created");
    EXPECT_EQ(putPiece(*client, data).final, "OK file continued");
    EXPECT_EQ(client->command("putFileEnd 644 0").final, "OK file closed");
    EXPECT_TRUE(isRegular(spool("anna-relative/track001/rel.bin")));
    EXPECT_TRUE(readFile(spool("anna-relative/track001/rel.bin")) == data);
}

TEST_F(SpoolSession, ListAndStatDescribeServerSideFiles) {
    start();
    // A WAV header announcing three seconds of CD audio.
    std::string wav = "RIFF" + std::string("\x54\x13\x08\x00", 4) + "WAVEfmt " +
                      std::string("\x10\0\0\0\1\0\2\0", 8) +
                      std::string("\x44\xac\0\0\x10\xb1\x02\0\4\0\x10\0", 12) + "data" +
                      std::string("\x30\x13\x08\x00", 4);
    writeFileIn(sandbox.path("export/music/t.wav"), wav);
    writeFileIn(sandbox.path("export/music/notes.txt"), "notes!");
    writeFileIn(sandbox.path("export/music/sub/x"), std::string(3000, 'x'));
    LineClient client(sandbox.port());
    Reply reply = client.command("list music");
    EXPECT_EQ(reply.final, "OK list done");
    EXPECT_TRUE(reply.hasLine("HINT f 44 t.wav WAV 3"));
    EXPECT_TRUE(reply.hasLine("HINT f 6 notes.txt"));
    EXPECT_EQ(reply.lines.size(), 3u);
    reply = client.command("stat music");
    ASSERT_EQ(reply.lines.size(), 1u);
    EXPECT_NE(reply.lines[0].find(" music treeSizeKB 3"), std::string::npos) << reply.lines[0];
    EXPECT_EQ(client.command("stat music/notes.txt").lines,
              (std::vector<std::string>{"HINT f 6 music/notes.txt"}));
    EXPECT_EQ(client.command("list music/notes.txt").final, "ERR not a directory");
}

namespace {

// Bytes of the regular files below a session directory, the info file aside.
long long bytesOnDisk(const std::string& root) {
    long long total = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !entry.is_symlink() &&
            entry.path().filename() != "QVBserver.info")
            total += static_cast<long long>(entry.file_size());
    return total;
}

bool anywhereBelow(const std::string& root, const std::string& name) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.path().filename() == name)
            return true;
    return false;
}

// Each case runs with the daemon ended by SIGTERM and by SIGKILL while sessions are open.
class SpoolRestart : public SpoolSession, public ::testing::WithParamInterface<int> {
protected:
    // Ends the daemon by the case's signal, runs `meanwhile` while it is down, starts it again.
    template <typename Meanwhile> void restart(Meanwhile meanwhile) {
        daemon->signal(GetParam());
        int status = 0;
        ASSERT_TRUE(daemon->waitForExit(status, std::chrono::seconds(20)));
        meanwhile();
        daemon->start();
    }
    void restart() {
        restart([] {});
    }
    std::unique_ptr<LineClient> anna() {
        auto client = std::make_unique<LineClient>(sandbox.port());
        EXPECT_EQ(client->command("login anna secret").final, "OK LOGIN completed");
        return client;
    }
    std::string exportDir() const { return sandbox.path("export"); }
};

std::string signalName(const ::testing::TestParamInfo<int>& info) {
    return info.param == SIGTERM ? "SIGTERM" : "SIGKILL";
}

} // namespace

INSTANTIATE_TEST_SUITE_P(BySignal, SpoolRestart, ::testing::Values(SIGTERM, SIGKILL), signalName);

// An item linked to the whole export area must not become the data directory of a
// session after the restart, neither of the next anonymous connection nor of the
// user who reopens hers.
TEST_P(SpoolRestart, LinkedItemLeadsNowhereAfterRestart) {
    writeFileIn(sandbox.path("export/pub/keep.txt"), "the administrator's");
    writeFileIn(sandbox.path("export/top.txt"), "top");
    start();
    auto before = treeSnapshot(exportDir());
    LineClient anonymous(sandbox.port());
    EXPECT_EQ(anonymous.command("newSession").final, "OK ");
    EXPECT_EQ(anonymous.command("linkTrack . x").final, "OK track linked");
    auto mine = annaWithSession("mine");
    EXPECT_EQ(mine->command("linkTrack . x").final, "OK track linked");
    restart();

    LineClient next(sandbox.port());
    EXPECT_EQ(next.command("openSession").final, "OK ");
    EXPECT_EQ(putFile(next, "PWNED.txt", "pwned").final, "OK file stored");
    EXPECT_EQ(next.command("remove pub").final, "OK file removed");
    EXPECT_EQ(next.command("remove .").final, "OK file removed");
    auto again = anna();
    EXPECT_EQ(again->command("openSession mine").final, "OK ");
    EXPECT_EQ(putFile(*again, "PWNED.txt", "pwned").final, "OK file stored");
    EXPECT_EQ(again->command("remove pub").final, "OK file removed");
    EXPECT_EQ(again->command("mkdir pub/new 755 0").final, "OK directory created");

    EXPECT_EQ(treeSnapshot(exportDir()), before);
    EXPECT_EQ(readFile(spool("anna-mine/track002/PWNED.txt")), "pwned");
    EXPECT_TRUE(isLinkTo(spool("anna-mine/track001"), exportDir() + "/."));
}

// Half of a 100 MiB upload is in the spool when the daemon ends: afterwards the half
// file is gone and the session, its info file and the store count what is there.
TEST_P(SpoolRestart, CutUploadLeavesTrueFigures) {
    start();
    auto client = annaWithSession("big");
    std::string small = seededBytes(3000, 13);
    EXPECT_EQ(putFile(*client, "small.bin", small).final, "OK file stored");
    const size_t half = 50 * 1048576;
    client->sendRaw("putFile big.bin 104857600 644 0\n" + std::string(half, 'h'));
    std::string cut = spool("anna-big/track001/big.bin");
    ASSERT_TRUE(waitFor(
        [&] {
            struct stat st {};
            return stat(cut.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(half);
        },
        std::chrono::seconds(60)));
    restart();

    EXPECT_FALSE(fileExists(cut));
    EXPECT_TRUE(readFile(spool("anna-big/track001/small.bin")) == small);
    long long kb = (bytesOnDisk(spool("anna-big")) + 1023) / 1024;
    EXPECT_EQ(kb, 3);
    EXPECT_EQ(readFile(spool("anna-big/QVBserver.info")),
              "sizeInKBytes=" + std::to_string(kb) + "\nfiles=1\ntracks=1\n# name anna big\n");
    EXPECT_NE(daemon->output().find("sessionsTotal=1, sizeInKBytes = " + std::to_string(kb) + ","),
              std::string::npos);

    auto again = anna();
    EXPECT_EQ(again->command("getSessionInfo big").lines,
              (std::vector<std::string>{"HINT files 1", "HINT tracks 1"}));
    Reply opened = again->command("openSession big");
    EXPECT_EQ(opened.final, "OK ");
    EXPECT_EQ(opened.lines, (std::vector<std::string>{"HINT files 1", "HINT tracks 1"}));
    EXPECT_EQ(putFile(*again, "big.bin", "whole").final, "OK file stored");
    EXPECT_EQ(readFile(spool("anna-big/track002/big.bin")), "whole");
}

// "x/y" and "x-y" make the same session ID, and so do two long names that differ only
// after the 64th character: the name that came first keeps the session, also after a
// restart (one of them open while the daemon ends, so that its info file is rebuilt).
// A session from before names were kept goes to whichever name makes its ID.
TEST_P(SpoolRestart, NamesOfTheSameIDDoNotTakeEachOthersSession) {
    const std::string collision = std::string("ERR ") + Store::nameCollision;
    const std::string longName(70, 'n');
    start();
    auto first = annaWithSession("x-y");
    EXPECT_EQ(putFile(*first, "mine.txt", "x-y's").final, "OK file stored");
    EXPECT_EQ(first->command("closeSession").final, "OK ");
    auto open = annaWithSession(longName + "1");
    EXPECT_EQ(putFile(*open, "long.txt", "the long one's").final, "OK file stored");

    auto other = anna();
    for (const char* command : {"newSession", "openSession"})
        EXPECT_EQ(other->command(std::string(command) + " x/y").final, collision);
    EXPECT_EQ(other->command("newSession x_y").final, collision);
    // The name "listSessions" shows opens the session, which stays that of "x-y".
    EXPECT_TRUE(other->command("listSessions").hasLine("HINT x_y"));
    Reply listed = other->command("openSession x_y");
    EXPECT_EQ(listed.final, "OK ");
    EXPECT_EQ(listed.lines, (std::vector<std::string>{"HINT files 1", "HINT tracks 1"}));
    EXPECT_EQ(other->command("closeSession").final, "OK ");
    EXPECT_EQ(other->command("getSessionInfo x/y").lines,
              (std::vector<std::string>{"HINT files 0", "HINT tracks 0"}));
    EXPECT_EQ(readFile(spool("anna-x_y/track001/mine.txt")), "x-y's");
    restart([&] {
        writeFileIn(spool("anna-old_one/QVBserver.info"), "sizeInKBytes=0\nfiles=3\ntracks=1\n");
    });

    auto again = anna();
    EXPECT_EQ(again->command("newSession x/y").final, collision);
    EXPECT_EQ(again->command("newSession " + longName + "2").final, collision);
    EXPECT_EQ(readFile(spool("anna-x_y/track001/mine.txt")), "x-y's");
    Reply reopened = again->command("openSession " + longName + "1");
    EXPECT_EQ(reopened.final, "OK ");
    EXPECT_EQ(reopened.lines, (std::vector<std::string>{"HINT files 1", "HINT tracks 1"}));
    EXPECT_EQ(again->command("openSession old/one").lines,
              (std::vector<std::string>{"HINT files 3", "HINT tracks 1"}));
    EXPECT_EQ(again->command("closeSession").final, "OK ");
    EXPECT_EQ(again->command("openSession old-one").final, collision);
    // The same name as before still replaces its session.
    EXPECT_EQ(again->command("newSession x-y").final, "OK ");
    EXPECT_FALSE(fileExists(spool("anna-x_y/track001/mine.txt")));
}

TEST_P(SpoolRestart, NextAnonymousClientGetsASessionOfItsOwn) {
    start();
    LineClient first(sandbox.port());
    EXPECT_EQ(first.command("newSession").final, "OK ");
    EXPECT_EQ(putFile(first, "secret.txt", "the first one's").final, "OK file stored");
    restart();

    EXPECT_FALSE(anywhereBelow(sandbox.path("spool"), "secret.txt"));
    LineClient second(sandbox.port());
    Reply opened = second.command("openSession");
    EXPECT_EQ(opened.final, "OK ");
    EXPECT_EQ(opened.lines, (std::vector<std::string>{"HINT files 0", "HINT tracks 0"}));
    EXPECT_EQ(putFile(second, "mine.txt", "the second one's").final, "OK file stored");
    EXPECT_FALSE(anywhereBelow(sandbox.path("spool"), "secret.txt"));
    EXPECT_TRUE(anywhereBelow(sandbox.path("spool"), "mine.txt"));
}

// Links planted in the spool while the daemon is down: one as a session directory,
// one as the first item of a session whose counter says it has none.
TEST_P(SpoolRestart, PlantedLinksAreRefused) {
    writeFileIn(sandbox.path("export/area/QVBserver.info"), "sizeInKBytes=9\nfiles=7\ntracks=3\n");
    writeFileIn(sandbox.path("export/area/pub/keep.txt"), "the administrator's");
    start();
    auto before = treeSnapshot(exportDir());
    std::string area = sandbox.path("export/area");
    restart([&] {
        ASSERT_EQ(symlink(area.c_str(), spool("anna-linked").c_str()), 0);
        writeFileIn(spool("anna-planted/QVBserver.info"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
        ASSERT_EQ(symlink(area.c_str(), spool("anna-planted/track001").c_str()), 0);
    });
    EXPECT_NE(daemon->output().find("sessionsTotal=1, sizeInKBytes = 0,"), std::string::npos);

    auto client = anna();
    EXPECT_EQ(client->command("openSession linked").final, "ERR Cannot get session directory.");
    EXPECT_EQ(client->command("newSession linked").final, "ERR Cannot get session directory.");
    EXPECT_EQ(client->command("getSessionInfo linked").lines,
              (std::vector<std::string>{"HINT files 0", "HINT tracks 0"}));
    EXPECT_EQ(client->command("openSession planted").final, "OK ");
    EXPECT_EQ(putFile(*client, "PWNED.txt", "pwned").final, "OK file stored");
    EXPECT_EQ(client->command("remove pub").final, "OK file removed");
    EXPECT_EQ(client->command("closeSession").final, "OK ");

    EXPECT_EQ(treeSnapshot(exportDir()), before);
    EXPECT_TRUE(isLinkTo(spool("anna-linked"), area));
    EXPECT_EQ(readFile(spool("anna-planted/track002/PWNED.txt")), "pwned");
}
