// The rights tests of the reload on files the test makes.
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Exception.h"

#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both texts are empty when nothing was thrown, so comparing message with "" tests for success.
struct Failure {
    std::string message;
    std::string help;
};

template <typename F> Failure failureOf(F f) {
    try {
        f();
    } catch (Exception* e) {
        // The exception is thrown as a pointer and belongs to the catcher. Both texts are copied
        // before the guard deletes it.
        std::unique_ptr<Exception> guard(e);
        return {e->getMessage().cString(), e->getPage().cString()};
    }
    return {"", ""};
}

// The checks read the server's ids from the configuration; each test sets its own.
class Access : public ::testing::Test {
protected:
    void SetUp() override {
        // theConfig is shared by the whole program, so values left changed here would reach later
        // tests. The two names set below reappear in the expected messages and help texts.
        savedUid = theConfig.uid;
        savedGid = theConfig.gid;
        savedUser = theConfig.user;
        savedGroup = theConfig.group;
        theConfig.user.assign("qvb");
        theConfig.group.assign("burners");
    }
    void TearDown() override {
        theConfig.uid = savedUid;
        theConfig.gid = savedGid;
        theConfig.user = savedUser;
        theConfig.group = savedGroup;
    }
    std::string file(const std::string& name, mode_t mode) {
        std::string path = dir.file(name);
        writeFile(path, "x");
        // The mode is set by chmod after the file exists, because the umask could take bits away
        // from a mode given at creation.
        chmod(path.c_str(), mode);
        return path;
    }

    TempDir dir{"qvbaccess"};
    int me = static_cast<int>(geteuid());
    int myGroup = static_cast<int>(getegid());
    // An id other than the process's own. No such account is needed, since the checks receive it
    // as a plain number.
    int someoneElse = static_cast<int>(geteuid()) + 4711;

private:
    int savedUid = 0;
    int savedGid = 0;
    String savedUser;
    String savedGroup;
};

} // namespace

// The ids are arguments, and the result depends on the mode bits for them rather than on what this
// process may open. With mode 0066 and the owner's uid, the owner bits are 0 and the answer is no,
// although group and others have both rights.
TEST_F(Access, ReadWriteTestTakesTheFirstMatchingClassOfBits) {
    struct Case {
        mode_t mode;
        int uid;
        int gid;
        bool usable;
        const char* why;
    } cases[] = {
        {0600, me, myGroup, true, "owner rw"},
        {0400, me, myGroup, false, "owner r only"},
        {0066, me, myGroup, false, "the owner class decides even when the others may"},
        {0060, someoneElse, myGroup, true, "group rw"},
        {0606, someoneElse, myGroup, false, "the group class decides"},
        {0006, someoneElse, someoneElse, true, "other rw"},
        {0660, someoneElse, someoneElse, false, "neither owner nor group, others may not"},
    };
    for (const Case& c : cases) {
        std::string path = file("f", c.mode);
        EXPECT_EQ(Config::readWritable(path.c_str(), c.uid, c.gid, 0), c.usable) << c.why;
    }
    EXPECT_FALSE(Config::readWritable(dir.file("missing").c_str(), me, myGroup, 0));
}

// The depth counts levels below the path given: a is 1, b is 2 and locked is 3. A limit of 2
// therefore never sees the read-only file, while 3 does.
TEST_F(Access, ReadWriteTestDescendsOnlyAsDeepAsAsked) {
    std::filesystem::create_directories(dir.file("tree/a/b"));
    file("tree/a/b/locked", 0400);
    std::string tree = dir.file("tree");
    EXPECT_TRUE(Config::readWritable(tree.c_str(), me, myGroup, 2));
    EXPECT_FALSE(Config::readWritable(tree.c_str(), me, myGroup, 3));
    EXPECT_FALSE(Config::readWritable(tree.c_str(), me, myGroup, 1024));
    // With this one mode mended the full descent passes, so the file alone caused the refusals
    // above.
    chmod(dir.file("tree/a/b/locked").c_str(), 0600);
    EXPECT_TRUE(Config::readWritable(tree.c_str(), me, myGroup, 1024));
}

TEST_F(Access, CheckAccessNamesTheUserAndHowToMendIt) {
    // A server uid of 0 would skip the check, so a run as root uses 4711 instead. Mode 0400 is
    // refused either way: an owner lacks the write bit, and a user who is not the owner has no
    // bits at all.
    theConfig.uid = me == 0 ? 4711 : me;
    theConfig.gid = myGroup;
    std::string path = file("accounts", 0400);
    Failure f = failureOf([&] { theConfig.checkAccess("accounts", path.c_str()); });
    EXPECT_EQ(f.message, "The user \"qvb\" cannot read and/or write the accounts \"" + path + "\"");
    EXPECT_EQ(f.help, "Try\n<ul>\n<li>run<br>[chown qvb " + path + "]</li></ul>");
    // A server running as root is not checked.
    theConfig.uid = 0;
    EXPECT_EQ(failureOf([&] { theConfig.checkAccess("accounts", path.c_str()); }).message, "");
}

TEST_F(Access, OwnershipCoversTheWholeTreeAndFollowsLinksAtTheTopOnly) {
    std::filesystem::create_directories(dir.file("spool/session/sub"));
    file("spool/session/sub/track.wav", 0600);
    std::string spool = dir.file("spool");
    EXPECT_TRUE(Config::ownedBy(spool.c_str(), me));
    EXPECT_FALSE(Config::ownedBy(spool.c_str(), someoneElse));
    EXPECT_FALSE(Config::ownedBy(dir.file("missing").c_str(), me));
    // Only the rest of the test is skipped; the expectations above have already been checked.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to other users needs root";
    std::string foreign = file("foreign", 0600);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    // Deep below, a link is examined itself, not what it points at.
    std::filesystem::create_symlink(foreign, dir.file("spool/session/sub/link"));
    EXPECT_TRUE(Config::ownedBy(spool.c_str(), me));
    // Right below the top it is followed.
    std::filesystem::create_symlink(foreign, dir.file("spool/link"));
    EXPECT_FALSE(Config::ownedBy(spool.c_str(), me));
    // The link has to go before the next step, or the refusal expected there could come from it
    // instead of from track.wav.
    std::filesystem::remove(dir.file("spool/link"));
    ASSERT_EQ(chown(dir.file("spool/session/sub/track.wav").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(Config::ownedBy(spool.c_str(), me));
}

TEST_F(Access, RunAsRootNeedsRootOwnerSetUidAndAnExecuteBitForTheServer) {
    theConfig.uid = 0;
    // A missing program is reported even when the server's uid is 0, so existence is tested before
    // the shortcut for root.
    EXPECT_EQ(failureOf([&] { theConfig.checkRunAsRoot(dir.file("missing").c_str()); }).message,
              "Cannot find " + dir.file("missing"));
    // A server that is root runs everything as root.
    std::string plain = file("plain", 0755);
    EXPECT_EQ(failureOf([&] { theConfig.checkRunAsRoot(plain.c_str()); }).message, "");
    if (geteuid() != 0)
        GTEST_SKIP() << "root-owned programs need root";

    theConfig.uid = 4711;
    theConfig.gid = 4712;
    // The server is uid 4711 and gid 4712, so it never matches the owner, root. Mode 04750 lets it
    // execute through group 4712; with group 0 only the last digit counts, which is 0 in 04750 and
    // 1 in 04751. In 04740 the group digit 4 gives reading but no execution.
    struct Case {
        mode_t mode;
        int group;
        bool runs;
        const char* why;
    } cases[] = {
        {04750, 4712, true, "set-uid, group of the server may execute"},
        {04750, 0, false, "set-uid, but a group the server is not in"},
        {04751, 0, true, "set-uid, others may execute"},
        {00755, 4712, false, "not set-uid"},
        {04740, 4712, false, "the group may not execute"},
    };
    for (const Case& c : cases) {
        std::string path = file("tool", 0700);
        // The owner is changed before the mode, as Linux clears the set-uid bit of an executable
        // on chown, even for root. The other order would make the set-uid cases test a plain file.
        ASSERT_EQ(chown(path.c_str(), 0, static_cast<gid_t>(c.group)), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        Failure f = failureOf([&] { theConfig.checkRunAsRoot(path.c_str()); });
        if (c.runs) {
            EXPECT_EQ(f.message, "") << c.why;
        } else {
            EXPECT_EQ(f.message, "Cannot run " + path + " as root") << c.why;
            // The advice is the same for each failing case, whichever condition was missed, and
            // takes the group name from theConfig.group.
            EXPECT_EQ(f.help, "Try\n<ul>\n<li>run<br>[chown root.burners " + path +
                                  "<br>\nchmod 4750 " + path + "]</li></ul>");
        }
    }
    // Set-uid alone is not enough when the owner is somebody else.
    std::string foreign = file("foreign", 04755);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 0), 0);
    // Setting the mode again restores the set-uid bit that the chown may have cleared, which
    // leaves the owner as the only reason for refusal.
    ASSERT_EQ(chmod(foreign.c_str(), 04755), 0);
    EXPECT_EQ(failureOf([&] { theConfig.checkRunAsRoot(foreign.c_str()); }).message,
              "Cannot run " + foreign + " as root");
}

// Clients make directories in their spool sessions and projects as deep as path
// lengths allow; the checks must not need a descriptor per level, or such a tree
// fails every reload (and so every later session) once descriptors run out.
TEST_F(Access, DeepTreesPassWithFewDescriptors) {
    // Three hundred levels of "/d" add 600 characters, which keeps the path well within the
    // system's length limit while nesting far deeper than the 40 spare descriptors allowed below.
    std::string deep = dir.file("tree");
    for (int i = 0; i < 300; i++)
        deep += "/d";
    std::filesystem::create_directories(deep);
    file("tree/f", 0600);
    std::string tree = dir.file("tree");
    // The count includes the descriptor that the iterator itself holds, so the margin set from it
    // is approximate.
    int open = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        open++;
    }
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again without being root.
    low.rlim_cur = static_cast<rlim_t>(open + 40);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // The results are kept and judged only after the limit is back, so reporting a failure does
    // not run short of descriptors.
    bool readWritable = Config::readWritable(tree.c_str(), me, myGroup, 1024);
    bool owned = Config::ownedBy(tree.c_str(), me);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(readWritable);
    EXPECT_TRUE(owned);
}

namespace {

// Sets an item's active value for one test and puts the old one back.
class ActiveValue {
public:
    // The item is used at once, so the name must be one that the configuration has.
    ActiveValue(const char* name, const std::string& value) : item(theConfig.findItem(name)) {
        // The old value is kept as text, owned by this object, and the destructor parses it back
        // through the same setFromText.
        old.reset(item->activeValue()->toString());
        ConfigItem::setFromText(item->activeValue(), value.c_str());
    }
    ~ActiveValue() { ConfigItem::setFromText(item->activeValue(), old->cString()); }

private:
    ConfigItem* item;
    std::unique_ptr<String> old;
};

} // namespace

// The programs the server runs: none where clients put files, none that a user other
// than root and the server user could change or replace.
TEST_F(Access, ProgramsWhereOthersCouldPutOrChangeThemAreRefused) {
    // The test's files belong to this process's user, so making that the server's uid lets
    // ownership pass and leaves location and write permissions to decide.
    theConfig.uid = me;
    std::filesystem::create_directories(dir.file("spool/s/track001"));
    std::filesystem::create_directories(dir.file("web/cgi"));
    std::filesystem::create_directories(dir.file("bin"));
    std::filesystem::create_directories(dir.file("open/bin"));
    ActiveValue spool("spoolDir", dir.file("spool"));
    ActiveValue web("httpDir", dir.file("web"));
    // One of the client directories does not exist, and the programs below must still be judged as
    // usual.
    ActiveValue exports("exportDir", dir.file("export-missing"));
    // The directories above a program count too, so the common parent must not be open to others;
    // otherwise even bin/tool would be refused.
    chmod(dir.path().c_str(), 0755);
    // An explicit chmod is needed for 0777, since the umask normally takes write bits from a new
    // directory.
    chmod(dir.file("open").c_str(), 0777);
    std::string good = file("bin/tool", 0755);
    std::string uploaded = file("spool/s/track001/tool", 0755);
    std::string inWeb = file("web/cgi/tool", 0755);
    std::string groupWritable = file("bin/gw", 0775);
    std::string inOpenDir = file("open/bin/tool", 0755);
    // The link itself lies in bin, outside the spool. It is refused for where it leads, yet the
    // message names the path that was asked for.
    std::string viaLink = dir.file("bin/link");
    ASSERT_EQ(symlink(uploaded.c_str(), viaLink.c_str()), 0);
    // For open/bin/tool the program's own mode is 0755, but anyone may rename bin inside the open
    // directory and put another in its place. The message therefore names open, the directory that
    // allows this, and not the program.
    struct Case {
        std::string path;
        std::string refusal; // empty: may run
    } cases[] = {
        {good, ""},
        {"/usr/bin/sox-or-not-there", ""}, // nothing to run: the run fails on its own
        {"/bin/sh", ""},
        {uploaded, "The program " + uploaded + " lies below the spoolDir " + dir.file("spool") +
                       ", where clients put files: it is not run"},
        {viaLink, "The program " + viaLink + " lies below the spoolDir " + dir.file("spool") +
                      ", where clients put files: it is not run"},
        {inWeb, "The program " + inWeb + " lies below the httpDir " + dir.file("web") +
                    ", where clients put files: it is not run"},
        {groupWritable, "The program " + groupWritable + " is not run: " + groupWritable +
                            " may be changed by users other than root and qvb"},
        {inOpenDir, "The program " + inOpenDir + " is not run: " + dir.file("open") +
                        " may be changed by users other than root and qvb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(theConfig.programRefusal(c.path.c_str()), c.refusal) << c.path;
        // checkProgram throws the text that programRefusal returns, and throws nothing when that
        // text is empty.
        Failure f = failureOf([&] { theConfig.checkProgram(c.path.c_str()); });
        EXPECT_EQ(f.message, c.refusal);
        if (!c.refusal.empty()) {
            EXPECT_EQ(f.help, "/config/error/programs.html");
        }
    }
    // A directory open to everybody with the sticky bit (/tmp) protects what root and
    // the server user keep in it; a program of somebody else there is refused.
    chmod(dir.file("open").c_str(), 01777);
    EXPECT_EQ(theConfig.programRefusal(inOpenDir.c_str()), "");
    if (geteuid() == 0) {
        // The sticky bit still lets the owner of an entry rename or remove it. Once bin belongs to
        // 4711, that user could replace it, so the refusal names open again although open itself
        // has not changed.
        ASSERT_EQ(chown(dir.file("open/bin").c_str(), 4711, 4711), 0);
        EXPECT_EQ(theConfig.programRefusal(inOpenDir.c_str()),
                  "The program " + inOpenDir + " is not run: " + dir.file("open") +
                      " may be changed by users other than root and qvb");
    }
    EXPECT_TRUE(Config::isProgramItem("soxPath"));
    EXPECT_TRUE(Config::isProgramItem("rootGatePath"));
    EXPECT_FALSE(Config::isProgramItem("cdrecordArgs"));
    EXPECT_FALSE(Config::isProgramItem("spoolDir"));
}
