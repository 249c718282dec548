// One session's files and items: numbering, limits, placeholders, and that
// nothing is written through a link to the outside of the session directory.
#include "SpoolFixture.h"

#include "foundation/BufferInputStream.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool isLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A canonical 44-byte header of a WAV file.
std::string wavHeader(int channels, int rate, int bits, uint32_t dataSize) {
    std::string h(44, '\0');
    auto put = [&](int at, uint32_t v, int n) {
        for (int i = 0; i < n; i++)
            h[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    h.replace(0, 4, "RIFF");
    put(4, dataSize + 36, 4);
    h.replace(8, 8, "WAVEfmt ");
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, channels, 2);
    put(24, rate, 4);
    put(28, rate * channels * bits / 8, 4);
    put(32, channels * bits / 8, 2);
    put(34, bits, 2);
    h.replace(36, 4, "data");
    put(40, dataSize, 4);
    return h;
}

} // namespace

class SessionTest : public SpoolFixture {
protected:
    void SetUp() override {
        store = makeStore();
        session.reset(store->createSession(&connection(), "u", "s", true));
    }
    void TearDown() override {
        session.reset();
        store.reset();
    }
    std::string item(const std::string& relative) const { return spoolPath("u-s/" + relative); }
    void put(const std::string& name, const std::string& content, int mode = 0644,
             int mtime = 1000) {
        BufferInputStream in(content.data(), static_cast<int>(content.size()));
        session->putFile(name.c_str(), &in, static_cast<int>(content.size()), mode, mtime);
    }

    std::unique_ptr<Store> store;
    std::unique_ptr<Session> session;
};

TEST_F(SessionTest, ItemsAreNumberedAndWalkedInOrder) {
    put("a/b.txt", "hello", 0640, 123456);
    put("c.txt", "x");
    EXPECT_EQ(readFile(item("track001/a/b.txt")), "hello");
    struct stat st {};
    ASSERT_EQ(stat(item("track001/a/b.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 123456);
    ASSERT_EQ(stat(item("track001/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An audio item, its companion, then a data directory again.
    EXPECT_EQ(session->newTrack("WAV", true), 2);
    BufferInputStream pcm("abcd", 4);
    session->putTrack(&pcm, 4);
    EXPECT_EQ(session->newTrack("inf", false), 2);
    EXPECT_EQ(session->getCurrentItem().cString(), item("track002.inf"));
    BufferInputStream text("TITLE", 5);
    session->putTrack(&text, 5);
    put("d.txt", "d");
    EXPECT_EQ(readFile(item("track003/d.txt")), "d");
    EXPECT_EQ(session->newTrack("iso", false), 4);
    EXPECT_EQ(session->getCurrentItem().cString(), item("track004.iso"));
    EXPECT_EQ(session->getFiles(), 3);
    EXPECT_EQ(session->getTracks(), 4);

    std::vector<std::string> walked;
    for (std::unique_ptr<String> p(session->firstItem()); p; p.reset(session->nextItem()))
        walked.emplace_back(p->cString());
    // The image was never written, so the walk ends before it.
    EXPECT_EQ(walked,
              (std::vector<std::string>{item("track001"), item("track002.wav"), item("track003")}));
}

TEST_F(SessionTest, CompanionWithoutItemIsAnItemOfItsOwn) {
    EXPECT_EQ(session->newTrack("inf", false), 1);
    EXPECT_EQ(session->getCurrentItem().cString(), item("track001"));
}

TEST_F(SessionTest, SessionLimitAllowsExactlyMaxBytes) {
    configure("maxMBytesPerSession = 1\n");
    std::vector<char> mib(1048576, 'm');
    session->putFileStart("big");
    session->putFileContinue(mib.data(), static_cast<int>(mib.size()));
    EXPECT_EQ(failure([&] { session->putFileContinue("!", 1); }), "session to big");
    session->putFileEnd(0600, 0);
    struct stat st {};
    stat(item("track001/big").c_str(), &st);
    EXPECT_EQ(st.st_size, 1048576);

    // The stream form takes the announced bytes even when it refuses them.
    std::string data = "0123456789next";
    BufferInputStream in(data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(failure([&] { session->putFile("more", &in, 10, 0600, 0); }), "session to big");
    char rest[8] = {};
    EXPECT_EQ(in.read(rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "next");
}

TEST_F(SessionTest, DummyIsTheTextFollowedByZeros) {
    session->putDummy("d1", "0123456789", 100, 0644, 0);
    EXPECT_EQ(readFile(item("track001/d1")), std::string("0123456789") + std::string(90, '\0'));
    session->putDummy("d2", "0123456789", 5, 0644, 0);
    EXPECT_EQ(readFile(item("track001/d2")), "0123456789");
    session->putDummy("d3", "x", 200000, 0644, 0);
    EXPECT_EQ(readFile(item("track001/d3")).size(), 200000u);
}

TEST_F(SessionTest, EndOfStreamMidUploadLeavesConsistentCounts) {
    std::string part(3000, 'p');
    BufferInputStream in(part.data(), static_cast<int>(part.size()));
    int before = store->getSizeInKBytes();
    EXPECT_EQ(failure([&] { session->putFile("cut", &in, 100000, 0644, 0); }),
              "unexpected end of inStream");
    EXPECT_EQ(readFile(item("track001/cut")), part);
    EXPECT_EQ(session->getSize(), 3000);
    EXPECT_EQ(store->getSizeInKBytes() - before, 3);
    // The file is closed: nothing more goes into it.
    EXPECT_EQ(failure([&] { session->putFileContinue("x", 1); }), "no open file");
    session.reset();
    EXPECT_EQ(readFile(spoolPath("u-s/QVBserver.info")),
              "sizeInKBytes=3\nfiles=1\ntracks=1\n# name u s\n");
}

TEST_F(SessionTest, NothingIsWrittenThroughLinks) {
    TempDir outside("qvboutside");
    outside.write("pics/keep.jpg", "precious");
    outside.write("song.wav", wavHeader(2, 44100, 16, 4) + "abcd");
    session->linkFile(outside.file("pics").c_str(), "pics");
    EXPECT_TRUE(isLink(item("track001/pics")));

    EXPECT_EQ(failure([&] { put("pics/a.jpg", "evil"); }), "file name contains link");
    EXPECT_EQ(failure([&] { session->makeDirectory("pics/sub", 0); }), "file name contains link");
    EXPECT_EQ(failure([&] { session->removeFile("pics/keep.jpg"); }), "file name contains link");
    EXPECT_EQ(failure([&] { session->linkFile("/etc", "pics/etc"); }), "file name contains link");
    put("other/a.jpg", "fine");
    EXPECT_EQ(readFile(item("track001/other/a.jpg")), "fine");

    // A directory linked as an item is not a data directory to upload into.
    session->linkTrack(outside.file("pics").c_str(), "dir");
    EXPECT_TRUE(isLink(item("track002")));
    put("b.txt", "b");
    EXPECT_EQ(readFile(item("track003/b.txt")), "b");

    // A linked WAV item is not appended to.
    session->linkTrack(outside.file("song.wav").c_str(), "wav");
    ASSERT_TRUE(isLink(item("track004.wav")));
    BufferInputStream more("more", 4);
    EXPECT_EQ(failure([&] { session->putTrack(&more, 4); }), "cannot store track");

    // A session opened again knows nothing of the links made before and still refuses.
    session.reset();
    session.reset(store->createSession(&connection(), "u", "s", false));
    session->makeDirectory("x", 0);
    ASSERT_EQ(symlink(outside.file("pics").c_str(), item("track005/x/in").c_str()), 0);
    EXPECT_EQ(failure([&] { put("x/in/a.jpg", "evil"); }), "file name contains link");

    // Removing and replacing a link touch the link, never its target.
    session->removeFile("x/in");
    EXPECT_FALSE(exists(item("track005/x/in")));
    ASSERT_EQ(symlink(outside.file("pics").c_str(), item("track005/x/in").c_str()), 0);
    put("x/in", "plain");
    EXPECT_EQ(readFile(item("track005/x/in")), "plain");
    EXPECT_EQ(outside.read("pics/keep.jpg"), "precious");
    EXPECT_EQ(outside.read("song.wav").size(), 48u);
    EXPECT_FALSE(exists(outside.file("pics/a.jpg")));
}

// An entry planted where the next data directory is to be made is not written into;
// the upload after the refusal takes the next number.
TEST_F(SessionTest, PlantedItemIsNotADataDirectory) {
    TempDir outside("qvboutside");
    outside.write("keep", "precious");
    ASSERT_EQ(symlink(outside.path().c_str(), item("track001").c_str()), 0);
    EXPECT_EQ(failure([&] { put("a.txt", "evil"); }), "file name contains link");
    EXPECT_EQ(failure([&] { session->removeFile("."); }), "") << "the next item is a fresh one";
    put("a.txt", "fine");
    EXPECT_EQ(readFile(item("track002/a.txt")), "fine");
    EXPECT_FALSE(exists(outside.file("a.txt")));
    EXPECT_EQ(outside.read("keep"), "precious");

    // Reopened, the session numbers beyond every entry, whatever its counter says.
    session.reset();
    writeFile(item("QVBserver.info"), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
    session.reset(store->createSession(&connection(), "u", "s", false));
    EXPECT_EQ(session->getTracks(), 2);
    put("b.txt", "b");
    EXPECT_EQ(readFile(item("track003/b.txt")), "b");
}

// A name ending in "." names a directory: refusing it must not first remove what
// that directory holds.
TEST_F(SessionTest, NameEndingInDotIsRefusedWithoutRemovingTheDirectory) {
    put("sub/kept.txt", "kept");
    for (const char* name : {"sub/.", "sub/./", "sub/./."}) {
        EXPECT_EQ(failure([&] { put(name, "x"); }), "cannot open file") << name;
        EXPECT_EQ(failure([&] { session->linkFile("/etc", name); }), "cannot link file") << name;
        EXPECT_EQ(readFile(item("track001/sub/kept.txt")), "kept") << name;
    }
}

namespace {
// A connection's stream: the bytes are sent from a thread of their own into one end of
// a socket pair, so that the session splices from the other end as from a client.
struct SocketFeed {
    explicit SocketFeed(std::string bytes) : data(std::move(bytes)) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        in = std::make_unique<InputStream>(fds[0]);
        sender = std::thread([this] {
            size_t at = 0;
            while (at < data.size()) {
                ssize_t n = ::write(fds[1], data.data() + at, data.size() - at);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
            shutdown(fds[1], SHUT_WR);
        });
    }
    ~SocketFeed() {
        shutdown(fds[0], SHUT_RDWR);
        sender.join();
        close(fds[0]);
        close(fds[1]);
    }
    // The line after the upload: the stream is still in step with the client.
    std::string nextLine() {
        char line[64] = {};
        return in->readLine(line, sizeof line) != nullptr ? line : "(end)";
    }

    std::string data;
    int fds[2] = {-1, -1};
    std::unique_ptr<InputStream> in;
    std::thread sender;
};

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7 + i / 4093) & 0xFF);
    return s;
}
} // namespace

// Large uploads over a connection are spliced into the file in pieces: every byte must
// land in order, the quota count must cover them, and a refused upload must still take
// its bytes so that the next command line is read as one.
TEST_F(SessionTest, SplicedUploadsStoreEveryByteAndStayInStep) {
    std::string big = pattern(3 * 1048576 + 17, 1);
    {
        SocketFeed feed(big + "next\n");
        ASSERT_TRUE(feed.in->splices());
        int before = store->getSizeInKBytes();
        session->putFile("big.bin", feed.in.get(), static_cast<int>(big.size()), 0644, 0);
        EXPECT_EQ(feed.nextLine(), "next");
        EXPECT_TRUE(readFile(item("track001/big.bin")) == big);
        EXPECT_EQ(session->getSize(), static_cast<int64_t>(big.size()));
        // Each piece counts its own whole KB.
        int counted = store->getSizeInKBytes() - before;
        EXPECT_GE(counted, static_cast<int>((big.size() + 1023) / 1024));
        EXPECT_LE(counted, static_cast<int>((big.size() + 1023) / 1024) + 64);
    }
    {
        // An image in two pieces: the second is appended to the first.
        std::string first = pattern(300000, 2), second = pattern(200001, 3);
        SocketFeed feed(first + second + "next\n");
        EXPECT_EQ(session->newTrack("image", true), 2);
        session->putTrack(feed.in.get(), static_cast<int>(first.size()));
        session->putTrack(feed.in.get(), static_cast<int>(second.size()));
        EXPECT_EQ(feed.nextLine(), "next");
        EXPECT_TRUE(readFile(item("track002.iso")) == first + second);
    }
    {
        configure("maxMBytesPerSession = 4\n");
        std::string over = pattern(1048576, 4);
        SocketFeed feed(over + "next\n");
        EXPECT_EQ(failure([&] {
                      session->putFile("over", feed.in.get(), static_cast<int>(over.size()), 0644,
                                       0);
                  }),
                  "session to big");
        EXPECT_EQ(feed.nextLine(), "next");
    }
    session.reset();
    store.reset();
    // A reserve larger than any disk: the first piece finds no room.
    configure("", 100000000);
    store = makeStore();
    session.reset(store->createSession(&connection(), "u", "full", true));
    std::string refused = pattern(500000, 5);
    SocketFeed feed(refused + "next\n");
    EXPECT_EQ(failure([&] {
                  session->putFile("x", feed.in.get(), static_cast<int>(refused.size()), 0644, 0);
              }),
              "out of disk space");
    EXPECT_EQ(feed.nextLine(), "next");
}
