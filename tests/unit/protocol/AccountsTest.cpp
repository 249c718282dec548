// The accounts file: lookups, changes, the stored hash and the checks of new accounts.
#include "protocol/Accounts.h"
#include "foundation/Exception.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

#include <atomic>
#include <crypt.h>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// The message of the Exception that `operation` throws; "" when it throws none.
template <typename Operation> std::string failure(Operation operation) {
    return thrownMessage(operation);
}

// Each test starts with an empty directory of its own. The accounts file does not exist until
// write() or an added account creates it.
class AccountsFile : public ::testing::Test {
protected:
    std::string path() const { return dir.file("accounts"); }
    void write(const std::string& text) const { writeFile(path(), text); }
    std::string text() const { return readFile(path()); }
    // An unknown id yields two empty strings, exactly like an account whose fields are empty;
    // tests that must tell them apart also look at the message of authenticate().
    std::pair<std::string, std::string> lookup(const char* id) {
        char hash[128];
        char eMail[128];
        accounts.getByID(id, hash, eMail, sizeof hash);
        return {hash, eMail};
    }

    TempDir dir;
    // Declared after the directory, because members are initialized in this order and the path
    // comes from it.
    Accounts accounts{dir.file("accounts").c_str()};
};

} // namespace

// The old form: crypt(3) with the fixed salt "Xq", the salt removed.
std::string oldForm(const char* password) {
    // crypt() puts the two salt characters in front of its result. It also returns a buffer that
    // the next call overwrites, so the result is copied at once.
    return std::string(crypt(password, "Xq")).substr(2);
}

TEST(AccountsHash, IsYescryptWithASaltOfItsOwnAndEveryCharacterCounts) {
    String a = Accounts::hash("abcdefgh1");
    String b = Accounts::hash("abcdefgh1");
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(a.cString()).rfind("$y$j9T$", 0), 0u) << a.cString();
    // Equal passwords, different salts: the file does not tell who shares a password.
    EXPECT_FALSE(a.equals(b));
    EXPECT_TRUE(Accounts::matches("abcdefgh1", a.cString()));
    EXPECT_TRUE(Accounts::matches("abcdefgh1", b.cString()));
    // This password shares its first eight characters with the right one, which the old form would
    // have accepted.
    EXPECT_FALSE(Accounts::matches("abcdefghXYZ", a.cString()));
    EXPECT_FALSE(Accounts::matches("abcdefgh", a.cString()));
    // Up to the hashing library's limit of 511 characters every character counts;
    // a longer one is refused.
    std::string longest(Accounts::maxPasswordLength, 'p');
    String h = Accounts::hash(longest.c_str());
    EXPECT_TRUE(Accounts::matches(longest.c_str(), h.cString()));
    // Only the last of the 511 characters differs, so a comparison that stopped earlier would
    // wrongly succeed.
    EXPECT_FALSE(
        Accounts::matches((longest.substr(0, longest.size() - 1) + "q").c_str(), h.cString()));
    EXPECT_EQ(thrownMessage([] {
                  Accounts::hash(std::string(Accounts::maxPasswordLength + 1, 'p').c_str());
              }),
              "password too long");
    // With 512 characters, hashing throws, but matching merely answers false, so a login with such
    // a password fails like any wrong one.
    EXPECT_FALSE(
        Accounts::matches(std::string(Accounts::maxPasswordLength + 1, 'p').c_str(), h.cString()));
}

TEST(AccountsHash, StoredFormsThatAreRead) {
    std::string sha = crypt("secret", "$6$saltsalt$");
    std::string shaRounds = crypt("secret", "$6$rounds=6000$saltsalt$");
    // This is a correct hash of the right password, so only its number of rounds can be the reason
    // for refusing it.
    std::string costly = crypt("secret", "$6$rounds=999999$saltsalt$");
    std::string yes = Accounts::hash("secret").cString();
    // The altered rows differ from a good hash in one respect each. The prefix "$y$j9T$" has 7
    // characters, so substr(7) keeps salt and hash and only the parameters change. The last row
    // has the 86 characters of a SHA-512 hash, but none of them is valid there.
    struct Case {
        std::string stored;
        bool secretMatches;
        const char* why;
    } cases[] = {
        {oldForm("secret"), true, "the old form of older installations"},
        {oldForm("secret12"), false, "the old form of another password"},
        {yes, true, "the form written now"},
        {sha, true, "SHA-512"},
        {shaRounds, true, "SHA-512 with its rounds"},
        {costly, false, "more rounds than a login may cost"},
        {"$y$jFT$" + yes.substr(7), false, "yescrypt with other parameters"},
        {yes.substr(0, yes.size() - 1), false, "a cut hash"},
        {yes + "x", false, "a hash with more behind it"},
        {"", false, "an empty hash"},
        {"*", false, "a locked account"},
        {"!" + yes, false, "a locked account"},
        {"Xq" + oldForm("secret"), false, "the old form with its salt"},
        {"$1$saltsalt$", false, "an unread form"},
        {"$6$saltsalt$" + std::string(86, '$'), false, "characters no hash has"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Accounts::matches("secret", c.stored), c.secretMatches)
            << c.why << ": " << c.stored;
        // No stored form may accept a wrong password, including the rows that already refuse the
        // right one.
        EXPECT_FALSE(Accounts::matches("wrong", c.stored)) << c.why;
    }
    EXPECT_TRUE(Accounts::isOldForm(oldForm("x")));
    EXPECT_FALSE(Accounts::isOldForm(yes));
}

TEST_F(AccountsFile, AddedAccountAuthenticatesAndRejectsOthers) {
    String h = Accounts::hash("secret");
    accounts.add("anna", h.cString(), "anna@example.org");
    EXPECT_EQ(text(), std::string("anna:") + h.cString() + ":anna@example.org\n");
    struct stat st;
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    // The file holds password hashes, so a newly created one is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(failure([&] { accounts.authenticate("anna", "secret"); }), "");
    EXPECT_EQ(failure([&] { accounts.authenticate("anna", "Secret"); }), "Invalid password.");
    // The stored hash is no substitute for the password, so someone who has only read the file
    // cannot log in with it.
    EXPECT_EQ(failure([&] { accounts.authenticate("anna", h.cString()); }), "Invalid password.");
    // "ann" is the beginning of an existing id and must not be taken for it.
    EXPECT_EQ(failure([&] { accounts.authenticate("ann", "secret"); }), "Unknown user.");
    EXPECT_EQ(failure([&] { accounts.add("anna", "x", ""); }), "ID already in use.");
    // The lock is free again after the failure.
    EXPECT_EQ(failure([&] { accounts.add("bert", "y", ""); }), "");
    // add() stores the hash field as it is given; turning a password into a hash is the caller's
    // task.
    EXPECT_EQ(lookup("bert"), std::make_pair(std::string("y"), std::string("")));
}

// Lines written by older installations keep working; the first login with the right
// password stores today's form, a wrong one changes nothing.
TEST_F(AccountsFile, AnOldHashIsReplacedAtTheNextRightLogin) {
    write("old:" + oldForm("abcdefgh1") + ":old@example.org\nother:" + oldForm("x") + ":\n");
    EXPECT_EQ(failure([&] { accounts.authenticate("old", "wrong"); }), "Invalid password.");
    EXPECT_EQ(lookup("old").first, oldForm("abcdefgh1"));
    // Only 8 characters counted in the old form, until it is replaced.
    EXPECT_EQ(failure([&] { accounts.authenticate("old", "abcdefghXYZ"); }), "");
    // Both passwords begin with "abcdefgh", so the old form accepted the longer one. The new hash
    // is made from what was typed, which makes "abcdefghXYZ" the account's password from here on
    // and shuts out "abcdefgh1".
    std::string upgraded = lookup("old").first;
    EXPECT_EQ(upgraded.rfind("$y$j9T$", 0), 0u) << upgraded;
    EXPECT_TRUE(Accounts::matches("abcdefghXYZ", upgraded));
    EXPECT_EQ(lookup("old").second, "old@example.org");
    // Only the account that logged in is converted; the neighbouring line keeps its old form.
    EXPECT_EQ(lookup("other").first, oldForm("x"));
    // From now on every character counts.
    EXPECT_EQ(failure([&] { accounts.authenticate("old", "abcdefgh1"); }), "Invalid password.");
    EXPECT_EQ(failure([&] { accounts.authenticate("old", "abcdefghXYZ"); }), "");
    // A hash in today's form is not written again: a second hashing would have changed the text
    // through its new salt.
    EXPECT_EQ(lookup("old").first, upgraded);
}

// A file edited by hand may lack the newline after its last line; an added account
// must not be glued to that line.
TEST_F(AccountsFile, AnAddedAccountStartsALineOfItsOwn) {
    write("bob:hb:bob@example.org");
    accounts.add("carl", "hc", "");
    // The missing newline is supplied before the new line. An empty address still leaves its
    // colon, so the hash field stays closed.
    EXPECT_EQ(text(), "bob:hb:bob@example.org\ncarl:hc:\n");
    EXPECT_EQ(lookup("bob"), std::make_pair(std::string("hb"), std::string("bob@example.org")));
    EXPECT_EQ(lookup("carl"), std::make_pair(std::string("hc"), std::string("")));
}

TEST_F(AccountsFile, ColonsAndLineBreaksInValuesBecomeUnderscores) {
    accounts.add("a:b", "H", "x:y");
    // Written unchanged, this address would add a second line and with it an account named root.
    // With the line break and both colons replaced it stays one field.
    accounts.add("c", "H", "evil\nroot:H:");
    EXPECT_EQ(text(), "a_b:H:x_y\nc:H:evil_root_H_\n");
    // A lookup changes the id in the same way, so "a:b" finds the line stored as "a_b".
    EXPECT_EQ(lookup("a:b"), std::make_pair(std::string("H"), std::string("x_y")));
    // "Invalid password." rather than "Unknown user." shows that the account exists; its stored
    // "H" is no readable hash and matches nothing.
    EXPECT_EQ(failure([&] { accounts.authenticate("a_b", "H"); }), "Invalid password.");
    EXPECT_EQ(failure([&] { accounts.authenticate("root", "H"); }), "Unknown user.");
    accounts.changePassword("a:b", "K");
    EXPECT_EQ(text(), "a_b:K:x_y\nc:H:evil_root_H_\n");
}

TEST_F(AccountsFile, TwoLinesWithOneIdUseTheFirstAndChangeBoth) {
    write("bob:H1:first@x\ncarl:C:\nbob:H2:second@x\n");
    EXPECT_EQ(lookup("bob"), std::make_pair(std::string("H1"), std::string("first@x")));
    EXPECT_EQ(failure([&] { accounts.authenticate("bob", "H2"); }), "Invalid password.");
    accounts.changePassword("bob", "H3");
    // Both lines are replaced by one new line built from the first match, so the second address is
    // gone as well.
    EXPECT_EQ(text(), "bob:H3:first@x\ncarl:C:\nbob:H3:first@x\n");
    accounts.remove("bob");
    EXPECT_EQ(text(), "carl:C:\n");
}

TEST_F(AccountsFile, LinesAreReplacedOnlyForTheWholeIdAtALineStart) {
    // The id "ab" stands here as a whole id, as the end and the beginning of longer ones, and as
    // an address. The last line also lacks its newline. Only the first and the last line belong to
    // the account.
    write("ab:1:\nxab:2:\nabc:3:\nq:4:ab:\nab:5:");
    accounts.remove("ab");
    EXPECT_EQ(text(), "xab:2:\nabc:3:\nq:4:ab:\n");
    // The replacement is a complete line and brings its own newline.
    accounts.replaceLine("abc", "abc:9:new\n");
    EXPECT_EQ(text(), "xab:2:\nabc:9:new\nq:4:ab:\n");
}

TEST_F(AccountsFile, LinesAreParsedFieldByField) {
    // Fields after the third are ignored, and a line without a colon is no account. An empty hash
    // still counts as found, though no password opens it.
    struct Case {
        const char* file;
        const char* id;
        const char* hash;
        const char* eMail;
        bool found;
    };
    // The table keeps only a pointer to this text, so the string has to outlive it. A reader that
    // took the line in pieces could meet "root:EVIL:" at the start of one.
    std::string longLine = "x:h:" + std::string(1100, 'a') + "root:EVIL:\n";
    const Case cases[] = {
        {"u:hash\n", "u", "hash", "", true},
        {"u:hash:mail:extra\n", "u", "hash", "mail", true},
        {"u\nu:second:\n", "u", "second", "", true},
        {"u:\n", "u", "", "", true},
        {"uu:h:\n", "u", "", "", false},
        // A piece of an overlong line is no account of its own.
        {longLine.c_str(), "root", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file);
        EXPECT_EQ(lookup(c.id), std::make_pair(std::string(c.hash), std::string(c.eMail)));
        // The password fits none of the stored hashes, so the message alone tells whether the id
        // was found.
        EXPECT_EQ(failure([&] { accounts.authenticate(c.id, "zz"); }),
                  c.found ? "Invalid password." : "Unknown user.");
    }
}

TEST_F(AccountsFile, FailuresNameTheirCause) {
    char hash[19];
    char eMail[19];
    // The file does not exist yet, so this message also shows that the buffer size is checked
    // before the file is opened.
    EXPECT_EQ(failure([&] { accounts.getByID("u", hash, eMail, sizeof hash); }),
              "Accounts::getByID: size = 19.");
    EXPECT_EQ(failure([&] { accounts.authenticate("u", "h"); }), "Cannot open " + path() + ".");
    EXPECT_EQ(failure([&] { accounts.changePassword("u", "h"); }), "Cannot open " + path() + ".");
    EXPECT_EQ(failure([&] { accounts.remove("u"); }), "Cannot open " + path());
    Accounts nowhere(dir.file("missing/accounts").c_str());
    // Adding creates a missing file but not a missing directory.
    EXPECT_EQ(failure([&] { nowhere.add("u", "h", ""); }), "Cannot write to the accounts file.");
    write("v:h:\n");
    // Now that the file can be opened, the same call gets as far as the search for the id.
    EXPECT_EQ(failure([&] { accounts.changePassword("u", "h"); }), "Unknown user.");
}

// A rewrite that cannot be completed (here: the file size limit, as a full disk would)
// fails and leaves every account that was stored before.
TEST_F(AccountsFile, AFailedRewriteKeepsTheAccountsFile) {
    std::string before;
    for (int i = 0; i < 100; i++)
        before += "user" + std::to_string(i) + ":hash" + std::to_string(i) + ":u" +
                  std::to_string(i) + "@example.org\n";
    // The hundred lines come to 2970 bytes, so a complete rewrite cannot fit into the 1024 bytes
    // allowed below.
    write(before);
    // This mode differs from the 0600 of a newly created file, so the check at the end can tell a
    // kept mode from a fresh one.
    chmod(path().c_str(), 0640);
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process; ignored, it lets the write fail with an
    // error that the code can report.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string changed = failure([&] { accounts.changePassword("user50", "newhash"); });
    std::string removed = failure([&] { accounts.remove("user7"); });
    // The limit applies to the whole process, so it is lifted before anything is checked or
    // reported.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_EQ(changed, "Cannot write " + path());
    EXPECT_EQ(removed, "Cannot write " + path());
    EXPECT_EQ(text(), before);
    // Nothing is left over beside the file.
    int entries = 0;
    for (auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path())) {
        (void)e;
        entries++;
    }
    // The accounts file is the single entry; a temporary file left by either failed rewrite would
    // be a second.
    EXPECT_EQ(entries, 1);
    // Without the limit the same change goes through, and the file keeps its mode.
    accounts.changePassword("user50", "newhash");
    EXPECT_NE(text().find("user50:newhash:u50@example.org\n"), std::string::npos);
    // "newhash" is one character longer than "hash50", and nothing else may have changed.
    EXPECT_EQ(text().size(), before.size() + 1);
    struct stat st {};
    ASSERT_EQ(stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(AccountsFile, ConcurrentAddsOfOneIdLeaveOneAccount) {
    std::atomic<int> added{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] {
            // Each thread brings its own hash, but all share one Accounts object and one id, so
            // checking for the id and writing the line must happen as one step.
            std::string hash = "H" + std::to_string(i);
            if (failure([&] { accounts.add("same", hash.c_str(), ""); }).empty())
                added++;
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(added.load(), 1);
    std::string content = text();
    EXPECT_EQ(content.find("same:"), 0u);
    // The search from position 1 skips the account at the very start and would find a second one.
    EXPECT_EQ(content.find("same:", 1), std::string::npos) << content;
}

TEST(NewAccountChecks, ReservedAndInvalidIdsAndAddresses) {
    struct Case {
        const char* id;
        const char* eMail;
        const char* error;
    };
    // An empty error means that the account is accepted. "log" is reserved as a whole name, at the
    // end as in "x.log", and "vlog" between dots, while "log1" is free. An address beginning with
    // "-" would look like an option to the mail program.
    const Case cases[] = {
        {"log1", "a@b", ""},
        {"carl", "carl@example.org", ""},
        {"log", "a@b", "reserved user name"},
        {"CDinfos", "a@b", "reserved user name"},
        {"root", "a@b", "reserved user name"},
        {"x.log", "a@b", "reserved user name"},
        {"a.vlog.b", "a@b", "reserved user name"},
        {"a-b", "a@b", "invalid user name"},
        {"a:b", "a@b", "invalid user name"},
        {"a/b", "a@b", "invalid user name"},
        {"a\\b", "a@b", "invalid user name"},
        {"a..b", "a@b", "invalid user name"},
        {"a\nb", "a@b", "invalid user name"},
        {"", "a@b", "invalid user name"},
        // The address reaches the mail program as an argument.
        {"carl", "-x@y", "invalid e-mail address"},
        {"carl", "a@b\nc", "invalid e-mail address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(failure([&] { Accounts::checkNewAccount(c.id, c.eMail); }), c.error);
    }
}

TEST(NewAccountChecks, RandomPasswordsAreEightCapitals) {
    String a = Accounts::randomPassword();
    String b = Accounts::randomPassword();
    for (const String* p : {&a, &b}) {
        ASSERT_EQ(p->length(), 8);
        for (int i = 0; i < 8; i++)
            EXPECT_TRUE(p->charAt(i) >= 'A' && p->charAt(i) <= 'Z') << p->cString();
    }
    // With 26 letters in 8 places there are about 209 billion passwords, so two equal ones in a
    // row would point to a generator that repeats itself.
    EXPECT_FALSE(a.equals(b));
}
