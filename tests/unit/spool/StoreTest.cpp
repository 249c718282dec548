// The spool store: session IDs, the rescan of the spool, quotas and eviction.
#include "SpoolFixture.h"

#include "config/Config.h"
#include "foundation/BufferInputStream.h"
#include "foundation/Exception.h"
#include "protocol/Server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The entries of a directory in the order the file system lists them.
std::vector<std::string> directoryOrder(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    // The entries "." and ".." come along too, so callers pick out the names they want.
    while (dirent* e = readdir(d))
        names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

} // namespace

TEST(SessionId, OwnerAndNameAreSanitisedAndCut) {
    std::string owner63(63, 'o');
    std::string owner70(70, 'p');
    // An owner is cut to 63 characters so that the dash after it still fits into the 64 of an ID:
    // 70 times 'p' becomes 63 and a dash, with no room for a name. Owner "u" and its dash take 2,
    // which leaves 62 of the 80 'n'. Dashes and slashes in either part turn into underscores, so
    // the one dash left in an ID is the separator.
    struct Case {
        std::string owner, name, id;
    } cases[] = {
        {"a-b/c", "x-y", "a_b_c-x_y"},
        {":guest", "0007", ":guest-0007"},
        {owner70, "n", std::string(63, 'p') + "-"},
        {owner63, "abc", owner63 + "-"},
        {"u", std::string(80, 'n'), "u-" + std::string(62, 'n')},
        {"", "", "-"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<String> id(Store::sessionID(c.owner.c_str(), c.name.c_str()));
        EXPECT_EQ(id->cString(), c.id) << c.owner << " / " << c.name;
    }
}

using StoreTest = SpoolFixture;

TEST_F(StoreTest, CountsOnlyDirectoriesWithAnInfoFile) {
    makeSessionDir("u-a", 1500, 4, 2);
    // A directory without an info file is neither counted nor taken over: even a request for a new
    // session of that name is refused, and the directory is still there at the end.
    mkdir(spoolPath("u-b").c_str(), 0700);
    writeFile(spoolPath("stray"), "not a session");
    auto store = makeStore();
    EXPECT_EQ(store->getSessionsTotal(), 1);
    EXPECT_EQ(store->getSizeInKBytes(), 1500);

    // The delete matters only if no exception comes: the session returned would otherwise leak.
    EXPECT_EQ(failure([&] { delete store->createSession(&connection(), "u", "b", true); }),
              "Cannot get session directory.");
    std::unique_ptr<Session> a(store->createSession(&connection(), "u", "a", false));
    EXPECT_EQ(a->getFiles(), 4);
    EXPECT_EQ(a->getTracks(), 2);
    EXPECT_EQ(store->getOpenSessions(), 1);
    // The first session is still held by a, so its ID is taken for another connection as well, and
    // it cannot be removed until a is reset.
    EXPECT_EQ(failure([&] { delete store->createSession(&connection(1), "u", "a", false); }),
              "The session ID is already active.");
    EXPECT_EQ(failure([&] { store->removeSession("u-a"); }), "Cannot remove an active session.");
    a.reset();
    EXPECT_EQ(store->getOpenSessions(), 0);
    EXPECT_TRUE(exists(spoolPath("u-b")));
}

TEST_F(StoreTest, InfoFileRoundTripKeepsSizesAbove2GiB) {
    // 3 GiB recorded in KB; comments, blanks and unknown keys are part of the syntax.
    mkdir(spoolPath("u-big").c_str(), 0700);
    // The keys may also be in capitals and be followed by a tab instead of an equals sign.
    writeFile(spoolPath("u-big/QVBserver.info"),
              "# written by hand\n  sizeInKBytes = 3145728 \nFILES\t7\nother=1\n\ntracks=3\n");
    auto store = makeStore();
    EXPECT_EQ(store->getSizeInKBytes(), 3145728);
    // Starting from -1 shows that getSessionInfo sets each of the three.
    int files = -1, tracks = -1, kb = -1;
    store->getSessionInfo("u", "big", files, tracks, kb);
    EXPECT_EQ(files, 7);
    EXPECT_EQ(tracks, 3);
    EXPECT_EQ(kb, 3145728);
    {
        std::unique_ptr<Session> session(store->createSession(&connection(), "u", "big", false));
        // 3145728 KB * 1024 = 3221225472 bytes, more than a 32-bit int can hold.
        EXPECT_EQ(session->getSize(), 3221225472LL);
    }
    // Closing the session wrote the file anew in its plain form: the hand-written comment and the
    // unknown key are gone, and a line with the session's name has been added.
    EXPECT_EQ(readFile(spoolPath("u-big/QVBserver.info")),
              "sizeInKBytes=3145728\nfiles=7\ntracks=3\n# name u big\n");

    // A missing key reads as 0; a missing session as all 0.
    writeFile(spoolPath("u-big/QVBserver.info"), "tracks=2\n");
    store->getSessionInfo("u", "big", files, tracks, kb);
    EXPECT_EQ(files, 0);
    EXPECT_EQ(tracks, 2);
    EXPECT_EQ(kb, 0);
    store->getSessionInfo("u", "none", files, tracks, kb);
    // tracks still held 2 from the call before, so a sum of 0 also shows that old values are
    // overwritten.
    EXPECT_EQ(files + tracks + kb, 0);
}

TEST_F(StoreTest, OpenTouchesAnExistingSessionAndNewReplacesIt) {
    makeSessionDir("u-s", 10, 1, 1);
    writeFile(spoolPath("u-s/track001"), "old");
    // A time far in the past makes the touch visible. It is set after the files are written,
    // because creating an entry changes the directory's time again.
    setModificationTime(spoolPath("u-s"), 1000);
    auto store = makeStore();
    {
        std::unique_ptr<Session> s(store->createSession(&connection(), "u", "s", false));
        struct stat st {};
        stat(spoolPath("u-s").c_str(), &st);
        EXPECT_GT(st.st_mtime, 1000);
    }
    EXPECT_TRUE(exists(spoolPath("u-s/track001")));
    {
        // Opening as new empties the directory and takes the old 10 KB off the store's count,
        // while the number of sessions stays at 1.
        std::unique_ptr<Session> s(store->createSession(&connection(), "u", "s", true));
        EXPECT_EQ(s->getTracks(), 0);
        EXPECT_FALSE(exists(spoolPath("u-s/track001")));
        EXPECT_EQ(store->getSessionsTotal(), 1);
        EXPECT_EQ(store->getSizeInKBytes(), 0);
    }
    std::vector<char*> names(100);
    // Neither belongs to owner "u": one owner merely starts with that letter, and the other
    // session has it as its name.
    makeSessionDir("u_x-t", 0);
    makeSessionDir("v-u", 0);
    int n = store->listSessions("u", names.data(), 100);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(names[0], "s");
    // The names handed out are arrays that the caller has to delete.
    delete[] names[0];
}

// Names that make the same ID: the session made first keeps it. A session whose info
// file names nobody (written before names were kept, or mangled) is taken by any name
// of its ID, and from then on belongs to that name.
TEST_F(StoreTest, ANameThatMakesTheIDOfAnotherNameIsRefused) {
    std::string longName(70, 'n');
    struct Case {
        const char* what;
        std::string owner, name;       // made first, with a file in it
        std::string otherOwner, other; // then tried
        bool refusedOpen, refusedNew;
    } cases[] = {
        {"slash for dash", "u", "x-y", "u", "x/y", true, true},
        {"cut at 64 characters", "u", longName + "1", "u", longName + "2", true, true},
        {"owners that differ in a dash", "a-b", "c", "a_b", "c", true, true},
        // The name "listSessions" shows opens the session, but never replaces it.
        {"the listed name", "u", "x-y", "u", "x_y", false, true},
        {"the listed name of a cut one", "u", longName + "1", "u", std::string(62, 'n'), false,
         true},
        {"the same name", "u", "x/y", "u", "x/y", false, false},
        {"blanks, percent and line ends kept", "u", "a b%\n", "u", "a b%\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = makeStore();
        {
            std::unique_ptr<Session> first(
                store->createSession(&connection(), c.owner.c_str(), c.name.c_str(), true));
            // The directory goes into track001, so the session has one item, and a wrongly allowed
            // replacement would show by its absence. The session is closed at the end of this
            // block; if it were still open, the attempts below would fail for that reason instead.
            first->makeDirectory("kept", 0);
        }
        std::unique_ptr<String> id(Store::sessionID(c.owner.c_str(), c.name.c_str()));
        std::string kept = spoolPath(std::string(id->cString()) + "/track001/kept");
        int files = -1, tracks = -1, kb = -1;
        store->getSessionInfo(c.otherOwner.c_str(), c.other.c_str(), files, tracks, kb);
        // For a refused name the figures read as 0, as for a missing session, instead of showing
        // those of the session that holds the ID.
        EXPECT_EQ(tracks, c.refusedOpen ? 0 : 1);
        // Opening comes before replacing: where both are allowed, the replacement removes the kept
        // directory, and nothing would be left to open.
        for (bool isNew : {false, true}) {
            auto open = [&] {
                delete store->createSession(&connection(), c.otherOwner.c_str(), c.other.c_str(),
                                            isNew);
            };
            if (isNew ? c.refusedNew : c.refusedOpen) {
                EXPECT_EQ(failure(open), Store::nameCollision);
                EXPECT_TRUE(exists(kept));
            } else {
                open();
            }
        }
        EXPECT_EQ(store->getOpenSessions(), 0);
        // Several cases make the same ID, such as "u-x_y", so each has to leave it free for the
        // next.
        store->removeSession(id->cString());
    }

    // The first text has no name line; the second has one whose escape "%zz" is not valid
    // hexadecimal, which counts as naming nobody.
    for (const char* legacy : {"sizeInKBytes=0\nfiles=1\ntracks=1\n", "tracks=1\n# name u %zz\n"}) {
        SCOPED_TRACE(legacy);
        makeSessionDir("u-old_one", 0);
        writeFile(spoolPath("u-old_one/QVBserver.info"), legacy);
        auto store = makeStore();
        // Opening and closing under "old/one" binds the session to that name, so "old-one", which
        // makes the same ID, is refused afterwards.
        delete store->createSession(&connection(), "u", "old/one", false);
        EXPECT_EQ(
            failure([&] { delete store->createSession(&connection(), "u", "old-one", true); }),
            Store::nameCollision);
        store->removeSession("u-old_one");
    }
}

TEST_F(StoreTest, WritesCountWholeKilobytesPerCall) {
    auto store = makeStore();
    int fd = open(spoolPath("data").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> bytes(16384, 'x');
    // Each call is rounded up by itself: 1025 bytes count as 2 KB. The six calls add up to 24 KB,
    // although their 22530 bytes rounded once would give 23. The file itself must hold the exact
    // number of bytes.
    struct Case {
        int length, kb;
    } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {4096, 4}, {16384, 16}};
    int total = 0;
    for (const Case& c : cases) {
        int before = store->getSizeInKBytes();
        store->write(fd, bytes.data(), c.length);
        EXPECT_EQ(store->getSizeInKBytes() - before, c.kb) << c.length;
        total += c.length;
    }
    close(fd);
    struct stat st {};
    stat(spoolPath("data").c_str(), &st);
    EXPECT_EQ(st.st_size, total);
    // The descriptor was closed above, so the system call fails and the error must arrive as an
    // exception.
    EXPECT_EQ(failure([&] { store->write(fd, bytes.data(), 1); }), "bad file descriptor");
}

// Bytes waiting in a pipe are counted like a write of the same length and moved into
// the file; a file that splice cannot write to (opened for appending) gets them all the
// same, the ordinary way.
TEST_F(StoreTest, PipeWritesCountLikeWritesAndReachFilesSpliceCannotWrite) {
    auto store = makeStore();
    // Linux refuses to splice into a file opened with O_APPEND, so the second round depends on the
    // ordinary way of writing.
    for (int flags : {O_WRONLY | O_CREAT, O_WRONLY | O_CREAT | O_APPEND}) {
        std::string path = spoolPath((flags & O_APPEND) != 0 ? "appended" : "plain");
        int fd = open(path.c_str(), flags, 0600);
        ASSERT_GE(fd, 0);
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        std::string expected;
        // Two pieces show that the second lands behind the first. They count as 2 KB and 3 KB.
        for (const std::string& piece : {std::string(1025, 'a'), std::string(3000, 'b')}) {
            // The piece is written before anyone reads, on the same thread, so it must fit into
            // the pipe's buffer or this call would block for good.
            ASSERT_EQ(::write(pipeFds[1], piece.data(), piece.size()),
                      static_cast<ssize_t>(piece.size()));
            int before = store->getSizeInKBytes();
            store->writeFromPipe(fd, pipeFds[0], static_cast<int>(piece.size()));
            EXPECT_EQ(store->getSizeInKBytes() - before,
                      static_cast<int>((piece.size() + 1023) / 1024))
                << path;
            expected += piece;
        }
        close(pipeFds[0]);
        close(pipeFds[1]);
        close(fd);
        EXPECT_TRUE(readFile(path) == expected) << path;
    }
}

TEST_F(StoreTest, EvictsTheOldestClosedSessionFirstInDirectoryOrder) {
    configure("maxMBytesInSpoolDir = 1\n");
    for (const char* id : {"u-a", "u-b", "u-c", "u-d"})
        makeSessionDir(id, 300);
    auto store = makeStore();
    ASSERT_EQ(store->getSizeInKBytes(), 1200);
    // The four sessions hold 1200 KB against a limit of 1024, so the next write has to make room.
    // This one is open and must not be chosen.
    std::unique_ptr<Session> open(store->createSession(&connection(), "u", "c", false));
    open->putFileStart("x");
    // The open session is the oldest of all and must survive; a and b tie.
    setModificationTime(spoolPath("u-c"), 100);
    setModificationTime(spoolPath("u-a"), 1000);
    setModificationTime(spoolPath("u-b"), 1000);
    setModificationTime(spoolPath("u-d"), 2000);
    std::string first, second;
    for (const std::string& name : directoryOrder(spool()))
        if (name == "u-a" || name == "u-b")
            (first.empty() ? first : second) = name;

    open->putFileContinue("y", 1);
    EXPECT_FALSE(exists(spoolPath(first)));
    EXPECT_TRUE(exists(spoolPath(second)));
    EXPECT_TRUE(exists(spoolPath("u-c/track001/x")));
    EXPECT_TRUE(exists(spoolPath("u-d")));
    // Removing one session is enough: 1200 - 300 = 900, and the single byte written counts as 1
    // KB.
    EXPECT_EQ(store->getSizeInKBytes(), 901);
    EXPECT_EQ(store->getSessionsTotal(), 3);
}

TEST_F(StoreTest, EvictionClampsTheSizeAndFailsWhenNothingIsLeft) {
    configure("maxMBytesInSpoolDir = 1\n");
    makeSessionDir("u-old", 1100);
    auto store = makeStore();
    std::unique_ptr<Session> open(store->createSession(&connection(), "u", "new", true));
    // The info file now records more than the store ever counted.
    makeSessionDir("u-old", 999999);
    open->putFileStart("x");
    open->putFileContinue("y", 1);
    EXPECT_FALSE(exists(spoolPath("u-old")));
    // Taking 999999 from 1100 and the 1 KB of this write would be negative and is held at 0. Had
    // the write been counted after the removal, 1 would remain.
    EXPECT_EQ(store->getSizeInKBytes(), 0);

    // A store is built only while no session is open.
    open.reset();
    configure("maxMBytesInSpoolDir = 0\n");
    auto full = makeStore();
    // Opened without replacing, so the file written through the first store is still there to be
    // checked below.
    std::unique_ptr<Session> only(full->createSession(&connection(), "u", "new", false));
    only->putFileStart("z");
    // With a limit of 0 nothing fits, and the single session is open, so there is nothing to
    // evict.
    EXPECT_EQ(failure([&] { only->putFileContinue("z", 1); }), "out of disk space");
    // The session's own data stays.
    EXPECT_EQ(readFile(spoolPath("u-new/track001/x")), "y");
}

TEST_F(StoreTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
    TempDir outside("qvboutside");
    outside.write("keep/file", "precious");
    mkdir(spoolPath("t").c_str(), 0700);
    mkdir(spoolPath("t/sub").c_str(), 0700);
    writeFile(spoolPath("t/sub/f"), "x");
    // One link leads to a directory and one to a file, at different depths; following either could
    // destroy the file outside.
    ASSERT_EQ(symlink(outside.file("keep").c_str(), spoolPath("t/sub/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("keep/file").c_str(), spoolPath("t/filelink").c_str()), 0);
    Store::removeTree(spoolPath("t").c_str(), true);
    EXPECT_FALSE(exists(spoolPath("t")));
    EXPECT_EQ(outside.read("keep/file"), "precious");
}

TEST_F(StoreTest, ImageFilesAreTruncatedAndReservedUnlessMadeOnTheFly) {
    for (bool onTheFly : {true, false}) {
        configure(std::string("imageOnTheFly = ") + (onTheFly ? "on" : "off") +
                  "\nmaxMBytesInSpoolDir = 4000\nmaxMBytesPerSession = 800\n");
        // The writers are set after configure, which loads the configuration, and before
        // makeStore, which truncates their image files while it is being built.
        theConfig.writerCount = 2;
        for (int i = 0; i < 2; i++) {
            theConfig.writers[i].imageFile.assign(
                spoolPath("cdimage" + std::to_string(i) + ".iso").c_str());
            writeFile(theConfig.writers[i].imageFile.cString(), "old image");
        }
        auto store = makeStore();
        EXPECT_EQ(readFile(spoolPath("cdimage1.iso")), onTheFly ? "old image" : "") << onTheFly;
        // Each image on the spool's device takes one session's room from the quota.
        EXPECT_EQ(store->getMaxSizeInKBytes(), onTheFly ? 4000 * 1024 : (4000 - 2 * 800) * 1024)
            << onTheFly;
        EXPECT_EQ(store->getSessionsTotal(), 0);
        // theConfig is global and outlives this test, so the writers must not stay behind for the
        // next one.
        theConfig.writerCount = 0;
    }
}

TEST_F(StoreTest, TooFewFreeBlocksEvictClosedSessionsThenFail) {
    // A reserve larger than any disk: no write ever finds room.
    configure("", 100000000);
    // Small and closed, so it is given up in search of room, although its 1 KB cannot make up for
    // such a reserve.
    makeSessionDir("u-old", 1);
    auto store = makeStore();
    std::unique_ptr<Session> open(store->createSession(&connection(), "u", "new", true));
    open->putFileStart("x");
    EXPECT_EQ(failure([&] { open->putFileContinue("y", 1); }), "out of disk space");
    EXPECT_FALSE(exists(spoolPath("u-old")));
    // The failed write removes neither the open session nor the file that was started in it.
    EXPECT_TRUE(exists(spoolPath("u-new/track001/x")));
    EXPECT_NE(logText().find("freeSpace: free = "), std::string::npos);
}

namespace {
mode_t modeOf(const std::string& path) {
    // If lstat fails, the zeroed struct gives mode 0, which makes a comparison with the expected
    // mode fail.
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}
} // namespace

// A store built over the spool of a run that ended with sessions open (here: sessions
// still open in the store of before, which leaves the same files behind).
TEST_F(StoreTest, StartUpPutsLeftOverSessionsInOrder) {
    auto before = makeStore();
    std::unique_ptr<Session> data(before->createSession(&connection(0), "u", "data", true));
    BufferInputStream iso("0123456789", 10);
    data->newTrack("iso", true);
    data->putTrack(&iso, 10);
    std::string done(5000, 'd');
    BufferInputStream doneIn(done.data(), 5000);
    // After an image, a file starts a new data directory, so this and the next files go into
    // track002.
    data->putFile("done.txt", &doneIn, 5000, 0640, 0);
    BufferInputStream shortIn("abc", 3);
    // The stream ends after 3 of 10 bytes. The upload fails but the file is closed, so it counts
    // as stored with 3 bytes, unlike cut.bin below, which never gets a putFileEnd.
    EXPECT_EQ(failure([&] { data->putFile("short.txt", &shortIn, 10, 0644, 0); }),
              "unexpected end of inStream");
    data->putFileStart("cut.bin");
    // The temporary string lives until the end of the full expression, long enough for the call to
    // copy from its data.
    data->putFileContinue(std::string(3000, 'c').data(), 3000);
    std::unique_ptr<Session> image(before->createSession(&connection(1), "u", "image", true));
    BufferInputStream half("half", 4);
    image->newTrack("iso", true);
    // This image is the last item of its session and is dropped at start-up; the image in "data"
    // was followed by further items and stays.
    image->putTrack(&half, 4);
    std::unique_ptr<Session> guest(before->createSession(&connection(2), ":guest", "0001", true));
    // A left-over session of ":guest" is removed as a whole, directory included.
    guest->makeDirectory("mine", 0);
    // A session closed as usual keeps its recorded figures, however it got them.
    makeSessionDir("u-closed", 77, 5, 2);
    // One whose info file stayed empty.
    makeSessionDir("u-empty", 0);
    writeFile(spoolPath("u-empty/QVBserver.info"), "");
    // There is no track001: the rebuilt tracks=2 is therefore the highest item number and not how
    // many items exist.
    mkdir(spoolPath("u-empty/track002").c_str(), 0700);
    writeFile(spoolPath("u-empty/track002/f"), std::string(2048, 'f'));
    // Putting a session in order does not make it the most recently used one.
    setModificationTime(spoolPath("u-empty"), 1000);

    auto after = makeStore();
    struct stat st {};
    ASSERT_EQ(stat(spoolPath("u-empty").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000);
    EXPECT_FALSE(exists(spoolPath(":guest-0001")));
    EXPECT_FALSE(exists(spoolPath("u-data/track002/cut.bin")));
    EXPECT_FALSE(exists(spoolPath("u-image/track001.iso")));
    EXPECT_EQ(readFile(spoolPath("u-data/track002/done.txt")), done);
    EXPECT_EQ(modeOf(spoolPath("u-data/track002/done.txt")), 0640u);
    EXPECT_EQ(readFile(spoolPath("u-data/track002/short.txt")), "abc");
    EXPECT_EQ(readFile(spoolPath("u-data/track001.iso")), "0123456789");
    // 5013 bytes round up to 5 KB, and the 3000 of cut.bin are not among them. "u-closed" and
    // "u-empty" get no name line, since nothing on disk tells what name they were made under.
    struct Case {
        const char* id;
        const char* info;
    } cases[] = {
        // 10 + 5000 + 3 bytes; the rebuilt files still name their sessions.
        {"u-data", "sizeInKBytes=5\nfiles=2\ntracks=2\n# name u data\n"},
        {"u-image", "sizeInKBytes=0\nfiles=0\ntracks=0\n# name u image\n"},
        {"u-closed", "sizeInKBytes=77\nfiles=5\ntracks=2\n"},
        {"u-empty", "sizeInKBytes=2\nfiles=1\ntracks=2\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readFile(spoolPath(std::string(c.id) + "/QVBserver.info")), c.info) << c.id;
    // The guest's session is gone, which leaves four; "u-image" is one of them but adds no size.
    EXPECT_EQ(after->getSessionsTotal(), 4);
    EXPECT_EQ(after->getSizeInKBytes(), 5 + 77 + 2);
    // Closed after the checks, since closing a session writes its info file and would replace the
    // rebuilt ones read above.
    data.reset();
    image.reset();
    guest.reset();
}

// A session directory that is a link is no session, whatever it points at.
TEST_F(StoreTest, LinkAsSessionDirectoryIsRefused) {
    TempDir outside("qvboutside");
    // The target has all that a session needs, info file and item, so the link itself is the one
    // reason to refuse it.
    outside.write("QVBserver.info", "sizeInKBytes=500\nfiles=3\ntracks=1\n");
    outside.write("track001/keep", "precious");
    ASSERT_EQ(symlink(outside.path().c_str(), spoolPath("u-link").c_str()), 0);
    auto store = makeStore();
    EXPECT_EQ(store->getSessionsTotal(), 0);
    EXPECT_EQ(store->getSizeInKBytes(), 0);
    for (bool isNew : {false, true})
        EXPECT_EQ(failure([&] { delete store->createSession(&connection(), "u", "link", isNew); }),
                  "Cannot get session directory.")
            << isNew;
    int files = -1, tracks = -1, kb = -1;
    store->getSessionInfo("u", "link", files, tracks, kb);
    // The figures 500, 3 and 1 of the target must not show through the link.
    EXPECT_EQ(files + tracks + kb, 0);
    // Removing by ID still works on such an entry: it takes away the link and leaves the directory
    // behind it as it was.
    store->removeSession("u-link");
    EXPECT_FALSE(exists(spoolPath("u-link")));
    EXPECT_EQ(outside.read("track001/keep"), "precious");
    EXPECT_EQ(outside.read("QVBserver.info"), "sizeInKBytes=500\nfiles=3\ntracks=1\n");
}
