/*
 * Runs Config on small files in a temporary directory and checks the values, the recorded error
 * and the files it writes. theConfig is one object for the whole process and finds its files
 * through environment variables, so the fixture redirects these before a test loads anything. A
 * test then writes a main file, at times with a root file beside it, calls load, which starts
 * afresh, or readConfigFiles, which keeps the existing items, and looks at theConfig. Bad lines
 * are recorded and fetched with errorText, whereas accessors, parsers and lookups throw, which
 * thrownBy turns into text.
 */
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "support/SavedEnvironment.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The fallback text keeps a call that threw nothing apart from one that threw an empty message.
template <typename F> std::string thrownBy(F f) {
    return thrownMessage(f, "(nothing thrown)");
}

// Returns the recorded error, or the empty text if there is none; help and level are fetched only
// because getError fills all three.
std::string errorText() {
    String text;
    String help;
    int level = 0;
    theConfig.getError(text, help, level);
    return text.cString();
}

// toupper is defined for EOF and the values of unsigned char only, hence the cast before the call.
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Every test gets its own configuration directory and its own passwd and group
// files; the environment and the lookup paths are put back afterwards.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both paths are static members of Config and would otherwise keep pointing into a deleted
        // directory after the test.
        savedPasswd = Config::passwdFile;
        savedGroup = Config::groupFile;
        // These variables shift default paths, so values from the developer's shell would change
        // what the tests expect.
        unsetenv("CONFIGDIR");
        unsetenv("BINDIR");
        unsetenv("TOOLSDIR");
        unsetenv("LOGDIR");
        unsetenv("HTTPDIR");
        setenv("QVBserverConfig", mainFile().c_str(), 1);
        // The tests count on these entries: root with id 0, alice with 1001, and below the groups
        // staff with 50 and qvbserve with 77.
        dir.write("passwd", "root:x:0:0:root:/root:/bin/bash\n"
                            "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                            "alice:x:1001:1002:Alice:/home/alice:/bin/sh\n");
        dir.write("group", "root:x:0:\n"
                           "staff:x:50:alice\n"
                           "qvbserve:x:77:\n");
        Config::passwdFile.assign(dir.file("passwd").c_str());
        Config::groupFile.assign(dir.file("group").c_str());
    }

    // Puts back the two static paths only; the environment is the business of the member "saved".
    void TearDown() override {
        Config::passwdFile = savedPasswd;
        Config::groupFile = savedGroup;
    }

    std::string mainFile() const { return dir.file("config"); }
    std::string rootFile() const { return dir.file("config-root"); }

    // An empty main file is replaced by a complete default one before it is read, so tests that
    // want a file without settings pass "\n" or a comment. Without rootText no root file is
    // written, but one from an earlier load in the same test stays.
    void load(const std::string& mainText, const std::string* rootText = nullptr) {
        dir.write("config", mainText);
        if (rootText != nullptr)
            dir.write("config-root", *rootText);
        Config::load();
    }

    // Builds the message the reader is expected to record. The setting is always given as
    // key=value, even if the line had a blank between them: "simulation yes" is reported as
    // "simulation=yes".
    std::string errorIn(const std::string& path, int line, const std::string& setting,
                        const std::string& reason) {
        return "Error in " + path + ": line " + std::to_string(line) + ": \"" + setting +
               "\": " + reason;
    }

    TempDir dir{"qvbconfig"};
    // Constructed with the fixture, before SetUp changes the variables. HOME is in the list
    // because the homeDir setting changes it.
    SavedEnvironment saved{"QVBserverConfig", "CONFIGDIR", "BINDIR", "TOOLSDIR", "HOME",
                           "LOGDIR",          "HTTPDIR"};
    String savedPasswd;
    String savedGroup;
};

// ---- line syntax and the error record ----

struct LineCase {
    const char* title;
    // Only a pointer is kept, so a text built at run time must outlive the table; longComment is
    // static for that reason.
    const char* text;
    int errorLine; // 0: no error expected
    const char* errorSetting;
    const char* reason;
    // Runs after the file has been loaded; nullptr if the recorded error is all that matters.
    std::function<void()> check;
};

// Each case is a complete file and is loaded from scratch, so no value or error carries over to
// the next one. In longComment 1023 characters stand before "portNo=99", as many as a 1024-byte
// buffer holds beside its terminating zero.
TEST_F(ConfigTest, LinesSetItemsOrRecordTheFirstError) {
    // Longer than a 1024-byte read buffer: its tail is no line of its own.
    static const std::string longComment = "#" + std::string(1022, 'x') + "portNo=99\n";
    const std::vector<LineCase> cases = {
        {"a long comment is one line", longComment.c_str(), 0, "", "",
         [] { EXPECT_EQ(theConfig.getActiveInt("portNo"), 12411); }},
        {"key in another letter case, value after a blank", "portno 8080\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.getActiveInt("portNo"), 8080); }},
        {"several = and blanks between key and value", "portNo == \t8081 \t\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.getActiveInt("portNo"), 8081); }},
        {"# after a leading blank is no comment", " #portNo=1\nportNo=8082\n", 1, "#portNo=1",
         "unknown symbol", [] { EXPECT_EQ(theConfig.getActiveInt("portNo"), 8082); }},
        {"# in the first column is a comment", "#portNo=1\n\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.getActiveInt("portNo"), 12411); }},
        {"# inside a value belongs to it", "cdrecordArgs = -v  # loud \t \n", 0, "", "",
         [] { EXPECT_STREQ(theConfig.getActiveValue("cdrecordArgs").cString(), "-v  # loud"); }},
        {"a carriage return stays in the value", "organization=Lab\r\n", 0, "", "",
         [] { EXPECT_STREQ(theConfig.organization.cString(), "Lab\r"); }},
        {"bad Boolean; later lines still apply", "simulation yes\nportNo=9000\n", 1,
         "simulation=yes", "invalid boolean",
         [] {
             // A refused line leaves the default in place, and the reader goes on with the line
             // after it.
             EXPECT_FALSE(theConfig.getActiveBoolean("simulation"));
             EXPECT_EQ(theConfig.getActiveInt("portNo"), 9000);
         }},
        {"only the first error is kept", "imageFile=/tmp/x\nfoo=bar\n", 1, "imageFile=/tmp/x",
         "now internal, remove line", nullptr},
        {"duplicate key", "logLevel=2\n#\nLOGLEVEL=3\n", 3, "LOGLEVEL=3",
         "LOGLEVEL already set in line 1", [] { EXPECT_EQ(theConfig.logLevel.load(), 2); }},
        {"maxOpenSessions auto", "maxOpenSessions=auto\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.getActiveInt("maxOpenSessions"), 3); }},
        {"maxSpeed lines are ignored", "maxSpeed=52\nmaxVerifySpeed=4\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.maxSpeed, 8); }},
        {"old writer and reader lists are ignored",
         "CDwriters=0,0,0\ncdrecordDevArg=x\nCDROMs=/dev/sr0\n", 0, "", "", nullptr},
        {"maxStoreMBs is rejected", "maxStoreMBs=100\n", 1, "maxStoreMBs=100",
         ": use maxMBytesInSpoolDir (see QVBserver/config.eg)", nullptr},
        {"integer item accepts on", "verify on\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.getActiveInt("verify"), 1); }},
        {"integer item with trailing letter", "verify=2x\n", 1, "verify=2x", "invalid integer <2x>",
         [] { EXPECT_EQ(theConfig.getActiveInt("verify"), 2); }},
        {"plain number needs all digits", "maxCopies=12x\nwaitForCD=5\n", 1, "maxCopies=12x",
         "invalid integer value",
         [] {
             // The number isn't cut at the first letter: "12x" changes nothing and maxCopies keeps
             // its 10.
             EXPECT_EQ(theConfig.maxCopies, 10);
             EXPECT_EQ(theConfig.waitForCD, 5);
         }},
        {"status port kept in 16 bits", "statusPortNo=70000\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.statusPortNo, 70000 - 65536); }},
        {"plain settings",
         "laser off\nimageOnTheFly=0\nremoveSessions=on\neMailOnError=ops@lab\nhomeDir=/srv/h\n", 0,
         "", "",
         [] {
             // These settings are plain members of theConfig and not items of the table; homeDir
             // goes into the HOME variable of the process.
             EXPECT_FALSE(theConfig.laser);
             EXPECT_FALSE(theConfig.imageOnTheFly);
             EXPECT_TRUE(theConfig.removeSessions);
             EXPECT_STREQ(theConfig.eMailOnError.cString(), "ops@lab");
             EXPECT_STREQ(getenv("HOME"), "/srv/h");
         }},
        {"log switches raise the level", "logVerbose=on\nlogSubProcess=off\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.logLevel.load(), 4); }},
        {"device item twice: the second sets it", "device.X.CD=12\ndevice.X.CD=16\n", 0, "", "",
         [] { EXPECT_EQ(theConfig.getActiveInt("device.X.CD"), 16); }},
        {"device item thrice: the third fails", "device.X.CD=12\ndevice.X.CD=16\ndevice.X.CD=20\n",
         3, "device.X.CD=20", "device.X.CD already set in line 2",
         [] { EXPECT_EQ(theConfig.getActiveInt("device.X.CD"), 16); }},
        {"device prefix is case-sensitive", "Device.X.CD=12\n", 1, "Device.X.CD=12",
         "unknown symbol", nullptr},
        {"debug is cached", "debug=POST\nsupportForm=off\n", 0, "", "",
         [] {
             // The members are checked here, not the items, since they hold copies that must
             // follow each load.
             EXPECT_STREQ(theConfig.debug.cString(), "POST");
             EXPECT_FALSE(theConfig.supportForm.load());
         }},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.title);
        load(c.text);
        std::string expected =
            c.errorLine == 0 ? "" : errorIn(mainFile(), c.errorLine, c.errorSetting, c.reason);
        EXPECT_EQ(errorText(), expected);
        EXPECT_EQ(theConfig.getErrorLevel(), c.errorLine == 0 ? 0 : Config::errorLevelError);
        // A std::function made from nullptr is empty and tests false, so cases without a check are
        // skipped.
        if (c.check)
            c.check();
    }
}

TEST_F(ConfigTest, BadLinesAreLoggedAtLevelOneAndPasswordsNever) {
    // The log has to be open before the load and goes to standard output here, which is captured
    // around the load alone.
    theLog.open(true);
    ::testing::internal::CaptureStdout();
    // This first load in a new directory also generates the password, so there is a secret that
    // could reach the log.
    load("foo=bar\n");
    std::string out = ::testing::internal::GetCapturedStdout();
    theLog.closeForTest();
    EXPECT_NE(out.find(" L1 " + errorIn(mainFile(), 1, "foo=bar", "unknown symbol") + "\n"),
              std::string::npos)
        << out;
    std::string password = dir.read("password");
    // The length comes first because an empty text would be found at the start of any output and
    // make the next check meaningless.
    ASSERT_EQ(password.size(), 8u);
    EXPECT_EQ(out.find(password), std::string::npos);
}

TEST_F(ConfigTest, SplitLineSeparatesKeyAndValue) {
    // setting is the expected return value; where it is false the line is a comment, and key and
    // value aren't examined.
    struct Case {
        const char* line;
        bool setting;
        const char* key;
        const char* value;
    } cases[] = {
        {"#portNo=1\n", false, "", ""},
        {"\t portNo\t= =8080  \n", true, "portNo", "8080"},
        {"flag\n", true, "flag", ""},
        {"=value\n", true, "", "value"},
        {"a=b=c\n", true, "a", "b=c"},
        {"\n", true, "", ""},
        {"key value with blanks", true, "key", "value with blanks"},
    };
    // The separator is the whole run of blanks and "=" after the key. In "portNo\t= =8080" it ends
    // at the 8, while in "a=b=c" it ends at the b, so the second "=" belongs to the value. A line
    // with only a line feed counts as a setting with an empty key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Both start with old text, so a missing part must be cleared and not merely left unset.
        String key("old");
        String value("old");
        EXPECT_EQ(Config::splitLine(c.line, key, value), c.setting);
        if (c.setting) {
            EXPECT_STREQ(key.cString(), c.key);
            EXPECT_STREQ(value.cString(), c.value);
        }
    }
}

TEST_F(ConfigTest, UserAndGroupComeOnlyFromTheRootFile) {
    // Unknown at construction: the ids of 0 and their names.
    load("user=alice\ngroup=staff\n");
    // In the main file the two settings are passed over silently; they are neither applied nor
    // reported as errors.
    EXPECT_EQ(errorText(), "");
    EXPECT_EQ(theConfig.uid, 0);
    EXPECT_STREQ(theConfig.user.cString(), "root");
    // Without a root file the group is qvbserve, with the id 77 that the fixture's group file
    // gives it, and not group 0.
    EXPECT_EQ(theConfig.gid, 77);
    EXPECT_STREQ(theConfig.group.cString(), "qvbserve");

    // One line uses a blank and the other "=", as the root file follows the same syntax as the
    // main file.
    std::string root = "user alice\ngroup=staff\n";
    load("", &root);
    EXPECT_EQ(errorText(), "");
    EXPECT_EQ(theConfig.uid, 1001);
    EXPECT_STREQ(theConfig.user.cString(), "alice");
    EXPECT_EQ(theConfig.gid, 50);
    EXPECT_STREQ(theConfig.group.cString(), "staff");
}

TEST_F(ConfigTest, RootFileErrorsNameTheRootFile) {
    std::string root = "user=bob\nportNo=2\n";
    // Both lines of the root file are wrong: the user is unknown and portNo was already set in the
    // main file. Only the first error is recorded, and neither line changes a value.
    load("portNo=1\n", &root);
    EXPECT_EQ(errorText(), errorIn(rootFile(), 1, "user=bob", "Unknown user: bob"));
    EXPECT_EQ(theConfig.uid, 0);
    EXPECT_STREQ(theConfig.user.cString(), "root");
    EXPECT_EQ(theConfig.getActiveInt("portNo"), 1);

    root = "portNo=2\n";
    load("\nportNo=1\n", &root);
    EXPECT_EQ(errorText(), errorIn(rootFile(), 1, "portNo=2", "portNo already set in line 2"));
}

TEST_F(ConfigTest, LoadStartsLikeAFreshConstruction) {
    load("portNo=9000\ndevice.X.CD=12\nfoo=bar\norganization=Lab\n");
    // Makes sure the first load really left an error that the second one has to clear.
    ASSERT_NE(errorText(), "");
    load("# nothing\n");
    EXPECT_EQ(errorText(), "");
    EXPECT_EQ(theConfig.getActiveInt("portNo"), 12411);
    // Items created by device lines vanish as well, so the table is back to its built-in size.
    EXPECT_EQ(theConfig.findItem("device.X.CD"), nullptr);
    EXPECT_EQ(theConfig.getItemCount(),
              88); // the built-in items, mailPath, maxIdleSeconds, sniffMilliseconds,
                   // announceService, loginIdleSeconds, errorReloadSeconds,
                   // toolsRunAsRoot
    EXPECT_STREQ(theConfig.organization.cString(), "unknown");
}

// A reload reads the files again into the same items.
TEST_F(ConfigTest, ReadingAgainKeepsValuesOfRemovedLines) {
    // Three kinds of setting: one that changes, one whose line will be removed, and one whose item
    // exists only because of its line.
    load("portNo=9000\nlogDir=/srv/log\ndevice.X.CD=12\n");
    ASSERT_EQ(errorText(), "");
    dir.write("config", "portNo=9001\ndevice.X.CD=16\n");
    theConfig.readConfigFiles();
    EXPECT_EQ(errorText(), "");
    EXPECT_EQ(theConfig.getActiveInt("portNo"), 9001);
    EXPECT_EQ(theConfig.getActiveInt("device.X.CD"), 16);
    // A removed line doesn't bring the default back: the value stays until the next full load.
    EXPECT_STREQ(theConfig.getActiveValue("logDir").cString(), "/srv/log");
    // The editor shows what the previous read gave.
    ConfigItem* port = theConfig.findItem("portNo");
    // The editor value lags one reading behind: 9000 from the load, while the active value is
    // already 9001.
    EXPECT_EQ(static_cast<Integer*>(port->editorValue())->intValue(), 9000);
    EXPECT_EQ(port->lineNo, 1);
}

// ---- first-start files ----

TEST_F(ConfigTest, MissingOrEmptyMainFileIsWrittenAnewAndRead) {
    for (bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "empty file" : "missing file");
        // Each pass needs a new directory, or the second would find the file written by the first.
        TempDir fresh("qvbconfig");
        std::string path = fresh.file("config");
        if (empty)
            fresh.write("config", "");
        // Overrides the path set by SetUp; load takes its location from this variable when called
        // without an argument.
        setenv("QVBserverConfig", path.c_str(), 1);
        Config::load();
        std::string text = readFile(path);
        EXPECT_EQ(
            text.rfind(
                "# Configuration of QVBserver\n# See config.html for details\n\n\n# 1. Features\n\n"
                "audioCDSupport=on\n",
                0),
            0u);
        EXPECT_NE(text.find("\nportNo=12411\n"), std::string::npos);
        // This setting is written as a comment, so the file mentions it without setting it.
        EXPECT_NE(text.find("\n#eMailOnError="), std::string::npos);
        // Every line of the written file must be accepted by the reader.
        EXPECT_EQ(errorText(), "");
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The configuration is readable for everyone, unlike the password file with its 0600.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
}

TEST_F(ConfigTest, AWrittenFileReadsBackToTheSameValues) {
    load("portNo=8000\nsimulation=on\nlogoURL=http://x/y.png\nverify=3\norganization=Lab\n");
    ASSERT_EQ(errorText(), "");
    // configText returns a heap string that the caller has to free.
    std::unique_ptr<String> text(theConfig.configText(false));
    // load starts from the defaults, so the values checked below can only come from the written
    // text.
    load(text->cString());
    EXPECT_EQ(errorText(), "");
    EXPECT_EQ(theConfig.getActiveInt("portNo"), 8000);
    EXPECT_TRUE(theConfig.getActiveBoolean("simulation"));
    EXPECT_STREQ(theConfig.getActiveValue("logoURL").cString(), "http://x/y.png");
    EXPECT_EQ(theConfig.getActiveInt("verify"), 3);
    EXPECT_STREQ(theConfig.organization.cString(), "Lab");
}

TEST_F(ConfigTest, GreetingAndWaitForCDFilesAreCreatedOnlyWhenMissingOrEmpty) {
    // One file exists but is empty and the other is missing, which covers both reasons for
    // creating them.
    dir.write("waitForCD", "");
    load("\n");
    EXPECT_EQ(dir.read("greeting"),
              "Welcome to QVBserver.\n\nThis is the contents of " + dir.file("greeting") + ".\n");
    // The names with "$" are written out literally and not replaced when the file is created.
    EXPECT_EQ(
        dir.read("waitForCD"),
        "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
        "Please insert a CD-R(W) and wait until it is ejected!\n\nThis is the contents of " +
            dir.file("waitForCD") + ".\n");
    // A file with content belongs to the administrator and must survive the next load.
    dir.write("greeting", "Hello\n");
    load("\n");
    EXPECT_EQ(dir.read("greeting"), "Hello\n");
}

TEST_F(ConfigTest, UncreatableMainFileIsRecordedAndLoadDoesNotThrow) {
    // The directory "missing" doesn't exist, so the file can be neither read nor created. The
    // defaults must still be usable afterwards.
    std::string path = dir.file("missing/config");
    setenv("QVBserverConfig", path.c_str(), 1);
    Config::load();
    EXPECT_EQ(errorText(), "Cannot create configFile " + path);
    EXPECT_EQ(theConfig.getErrorLevel(), Config::errorLevelError);
    EXPECT_EQ(theConfig.getActiveInt("portNo"), 12411);
}

TEST_F(ConfigTest, FileLocationsFollowTheEnvironmentAndThePath) {
    // The slashes at the end are stripped, and the directory of the file becomes the place for
    // accounts, greeting and waitForCD.
    setenv("QVBserverConfig", (dir.path() + "/etc/main.conf//").c_str(), 1);
    dir.write("etc/main.conf", "\n");
    Config::load();
    EXPECT_EQ(std::string(theConfig.configFile.cString()), dir.file("etc/main.conf"));
    EXPECT_EQ(std::string(theConfig.configDir.cString()), dir.file("etc"));
    EXPECT_EQ(std::string(theConfig.accountsFile.cString()), dir.file("etc/accounts"));
    EXPECT_EQ(std::string(theConfig.waitForCDFile.cString()), dir.file("etc/waitForCD"));

    dir.write("other.conf", "portNo=7000\n");
    // A path passed to load replaces only the main file; configDir still follows the environment
    // and stays at "etc".
    Config::load(dir.file("other.conf").c_str());
    EXPECT_EQ(std::string(theConfig.configFile.cString()), dir.file("other.conf"));
    EXPECT_EQ(std::string(theConfig.configDir.cString()), dir.file("etc"));
    EXPECT_EQ(theConfig.getActiveInt("portNo"), 7000);

    // CONFIGDIR counts once QVBserverConfig is unset; the main file is then the one named "config"
    // in that directory.
    unsetenv("QVBserverConfig");
    setenv("CONFIGDIR", (dir.path() + "/cfg/").c_str(), 1);
    dir.write("cfg/config", "\n");
    Config::load();
    EXPECT_EQ(std::string(theConfig.configFile.cString()), dir.file("cfg/config"));
    EXPECT_EQ(std::string(theConfig.greetingFile.cString()), dir.file("cfg/greeting"));
}

// ---- password ----

TEST_F(ConfigTest, FirstStartReplacesTheInitialPassword) {
    load("\n");
    std::string path = dir.file("password");
    std::string stored = readFile(path);
    ASSERT_EQ(stored.size(), 8u);
    // A generated password consists of eight capital letters and nothing else, so a line feed at
    // its end would fail here too.
    for (char c : stored) {
        EXPECT_TRUE(c >= 'A' && c <= 'Z') << stored;
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_STREQ(theConfig.getPassword().cString(), stored.c_str());

    load("\n"); // a stored password is kept
    EXPECT_EQ(readFile(path), stored);

    // Storing the initial password again counts as having none of one's own: the next load
    // generates a new one.
    writeFile(path, Config::getInitialPassword().cString());
    load("\n");
    EXPECT_NE(readFile(path), Config::getInitialPassword().cString());
}

TEST_F(ConfigTest, PasswordFileIsReadUpToTheFirstControlCharacter) {
    load("\n");
    std::string path = dir.file("password");
    // Reading stops at the line feed, so "more" is ignored, while the blank before it is part of
    // the password.
    writeFile(path, "se cret\nmore");
    String password;
    EXPECT_TRUE(theConfig.readPassword(password));
    EXPECT_STREQ(password.cString(), "se cret");

    // The whole content is replaced and no line feed is added.
    theConfig.storePassword("NEWPASS");
    EXPECT_EQ(readFile(path), "NEWPASS");

    ASSERT_EQ(unlink(path.c_str()), 0);
    // readPassword reports the missing file by its result, while getPassword hides it and returns
    // the initial password. Code that checks a login has to know the difference.
    EXPECT_FALSE(theConfig.readPassword(password));
    EXPECT_STREQ(theConfig.getPassword().cString(), Config::getInitialPassword().cString());
}

// ---- item table and accessors ----

TEST_F(ConfigTest, ItemTableIsSortedAndFoundInAnyLetterCase) {
    load("\n");
    ASSERT_EQ(theConfig.getItemCount(),
              88); // the built-in items, mailPath, maxIdleSeconds, sniffMilliseconds,
                   // announceService, loginIdleSeconds, errorReloadSeconds,
                   // toolsRunAsRoot
    for (int i = 0; i < theConfig.getItemCount(); i++) {
        std::string name = theConfig.getItem(i)->getName().cString();
        SCOPED_TRACE(name);
        if (i > 0) {
            // Strictly less, so the table is in order and no name occurs twice.
            EXPECT_LT(theConfig.getItem(i - 1)->getName().compareTo(name.c_str()), 0);
        }
        // The name in capitals must lead to the same position, whatever case the item was defined
        // in.
        EXPECT_EQ(theConfig.indexOf(upper(name).c_str()), i);
    }
    // Any negative number means not found; callers must not count on a particular one.
    EXPECT_LT(theConfig.indexOf("noSuchItem"), 0);
    EXPECT_STREQ(theConfig.getActiveValue("HttpDir").cString(), "/var/QVBserver/http");
    EXPECT_EQ(theConfig.getActiveInt("PORTNO"), 12411);
    EXPECT_TRUE(theConfig.getActiveBoolean("ssl"));
    EXPECT_STREQ(theConfig.getDefaultValue("cssfile").cString(), "/default.css");
}

TEST_F(ConfigTest, AccessorsReportMissingItemsAndWrongTypes) {
    load("\n");
    // Each accessor is called once with an unknown name and once with an item of another type, and
    // the text for a wrong type names the accessor. The last entry shows that "PortNo" collides
    // with portNo, because names are compared without regard to case.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { theConfig.getActiveValue("noSuchItem"); }, "noSuchItem does not exist"},
        {[] { theConfig.getActiveBoolean("noSuchItem"); }, "noSuchItem does not exist"},
        {[] { theConfig.getActiveInt("noSuchItem"); }, "noSuchItem does not exist"},
        {[] { theConfig.getDefaultValue("noSuchItem"); }, "noSuchItem does not exist"},
        {[] { theConfig.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
        {[] { theConfig.getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
        {[] { theConfig.getActiveInt("logDir"); }, "invalid item in getActiveInt"},
        {[] { theConfig.getDefaultValue("SSL"); }, "invalid item in getDefaultValue"},
        {[] {
             auto item = std::make_unique<ConfigItem>("PortNo", new Integer(1));
             theConfig.addItem(item.get());
             item.release();
         },
         "PortNo already exists"},
    };
    for (const auto& [call, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(thrownBy(call), expected);
    }
}

TEST_F(ConfigTest, ItemToStringWritesTheFileValue) {
    load("simulation=true\nverify=3\nlogDir=/srv/log\n");
    // Frees the string from itemToString. The name must exist, since the position found is passed
    // on unchecked.
    auto text = [](const char* name) {
        std::unique_ptr<String> s(theConfig.itemToString(theConfig.indexOf(name)));
        return std::string(s->cString());
    };
    // The file said "true", but switches are always written as on or off.
    EXPECT_EQ(text("simulation"), "simulation=on");
    EXPECT_EQ(text("SSL"), "SSL=on");
    EXPECT_EQ(text("PAM"), "PAM=off");
    EXPECT_EQ(text("verify"), "verify=3");
    EXPECT_EQ(text("logDir"), "logDir=/srv/log");
}

TEST_F(ConfigTest, ParseIntegerAcceptsOnOffAndRejectsTrailingLetters) {
    // The empty text counts as 0 and leading blanks are skipped, but the error case below shows
    // that letters after the digits aren't.
    const std::vector<std::pair<const char*, int>> good = {
        {"on", 1}, {"off", 0}, {"-12", -12}, {"", 0}, {"  7", 7}};
    for (const auto& [text, value] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Config::parseInteger(text), value);
    }
    EXPECT_EQ(thrownBy([] { Config::parseInteger("12x"); }), "invalid integer <12x>");
    EXPECT_EQ(thrownBy([] { Config::parseBoolean("yes"); }), "invalid boolean");
    // Blanks around the word and its letter case don't matter, yet "yes" is no Boolean.
    EXPECT_TRUE(Config::parseBoolean(" TRUE\t"));
}

// ---- environment defaults ----

TEST_F(ConfigTest, ToolsInBinDirFallBackToTheSystemDirectories) {
    // An empty file is enough, as only its presence in the directory decides which path is taken.
    dir.write("bin/cdrecord", "");
    // Writing this file creates the tools directory, which deliberately holds no mkisofs.
    dir.write("tools/.keep", "");
    // Trailing slashes are dropped here as well, so the path of cdrecord has just one before its
    // name.
    setenv("BINDIR", (dir.path() + "/bin//").c_str(), 1);
    setenv("TOOLSDIR", dir.file("tools").c_str(), 1);
    setenv("LOGDIR", "/srv/log/", 1);
    load("\n");
    EXPECT_STREQ(theConfig.getActiveValue("binDir").cString(), dir.file("bin").c_str());
    EXPECT_STREQ(theConfig.getActiveValue("logDir").cString(), "/srv/log");
    // Present in BINDIR: taken from there.
    EXPECT_STREQ(theConfig.getActiveValue("cdrecordPath").cString(),
                 dir.file("bin/cdrecord").c_str());
    // Nowhere: the BINDIR path stays.
    EXPECT_STREQ(theConfig.getActiveValue("rootGatePath").cString(),
                 dir.file("bin/QVBrootGate").c_str());
    // TOOLSDIR has no fallback.
    EXPECT_STREQ(theConfig.getActiveValue("mkisofsInternalPath").cString(),
                 dir.file("tools/mkisofs").c_str());
    // Missing in BINDIR but installed by the system.
    for (const char* tool : {"sox", "mkisofs", "cdrdao"}) {
        // The order matters: a tool installed in both directories must be taken from /usr/bin.
        for (const char* system : {"/usr/bin/", "/usr/local/bin/"}) {
            std::string installed = std::string(system) + tool;
            if (fileExists(installed)) {
                EXPECT_STREQ(
                    theConfig.getActiveValue((std::string(tool) + "Path").c_str()).cString(),
                    installed.c_str());
                // One tool found on the machine is enough to show the fallback, and returning here
                // avoids the skip below.
                return;
            }
        }
    }
    // Reached only if none of the six paths exists; the checks above have run by then.
    GTEST_SKIP() << "no system tool to fall back to";
}

// ---- user and group lookup ----

TEST_F(ConfigTest, UsersAndGroupsAreLookedUpInTheirFiles) {
    // The line "short" has no fields and the next one has no name; neither may stop the search for
    // the entries after them. "al" comes after "alice", so a comparison by prefix would find the
    // wrong user.
    dir.write("passwd", "root:x:0:0::/:/bin/sh\n"
                        "short\n"
                        "::5:5::/:\n"
                        "alice:x:1001:1002:Alice:/home/alice:/bin/sh\n"
                        "al:x:1:1::/:\n");
    EXPECT_EQ(Config::userId("alice"), 1001);
    EXPECT_EQ(Config::userId("al"), 1);
    EXPECT_STREQ(Config::userName(1).cString(), "al");
    EXPECT_STREQ(Config::userName(1001).cString(), "alice");
    // Id 5 belongs to the nameless line and 42 to nobody. Both give an empty name, whereas an
    // unknown name throws.
    EXPECT_STREQ(Config::userName(5).cString(), "");
    EXPECT_STREQ(Config::userName(42).cString(), "");
    // The beginning of an existing name is not a match.
    EXPECT_EQ(thrownBy([] { Config::userId("ali"); }), "Unknown user: ali");
    EXPECT_EQ(Config::groupId("staff"), 50);
    EXPECT_STREQ(Config::groupName(77).cString(), "qvbserve");
    EXPECT_EQ(thrownBy([] { Config::groupId("wheel"); }), "Unknown group: wheel");

    // A file that can't be opened acts like one without entries: the name lookup throws and the id
    // lookup returns an empty name.
    Config::groupFile.assign(dir.file("no-such-file").c_str());
    EXPECT_EQ(thrownBy([] { Config::groupId("staff"); }), "Unknown group: staff");
    EXPECT_STREQ(Config::groupName(0).cString(), "");
}

// ---- configuration text ----

TEST_F(ConfigTest, ConfigurationPageShowsTheActiveValues) {
    load("DVDSupport=off\neMailOnError=ops@lab\ncdrecordArgs=-v <x>\n");
    ASSERT_EQ(errorText(), "");
    std::unique_ptr<String> page(theConfig.configurationPage());
    std::string html = page->cString();
    // The page has to begin with exactly this text: heading, first section and first setting in
    // order.
    EXPECT_EQ(html.rfind("<html>\n<head><title>Configuration of QVBserver</title></head><body>\n\n"
                         "<h1># Configuration of QVBserver</h1>\n\n<h2># 1. "
                         "Features</h2>\naudioCDSupport = on<br>\n",
                         0),
              0u);
    EXPECT_NE(html.find("<h2># 2. Server</h2>\nportNo = 12411<br>\n"), std::string::npos);
    EXPECT_NE(html.find("eMailOnError = ops@lab<br>\n"), std::string::npos);
    // Values are escaped for HTML, so the angle brackets are displayed and not taken for a tag.
    EXPECT_NE(html.find("cdrecordArgs = -v &lt;x&gt;<br>\n"), std::string::npos);
    // With DVDSupport off the path of this DVD tool isn't listed.
    EXPECT_EQ(html.find("growisofsPath"), std::string::npos);
    // The user is left out of the page, although the configuration text below contains both group
    // and user.
    EXPECT_EQ(html.find("\nuser = "), std::string::npos);
    // The two closing tags with their line feeds are 16 characters long, so nothing may follow
    // them.
    EXPECT_EQ(html.substr(html.size() - 16), "</body>\n</html>\n");

    std::unique_ptr<String> file(theConfig.configText(false));
    std::string text = file->cString();
    // The same section as plain text: name=value without blanks, and starting with the group and
    // user that the page omits.
    EXPECT_NE(text.find("\n# 2. Server\n\ngroup=qvbserve\nuser=root\nportNo=12411\n"),
              std::string::npos);
    // Once it has a value the setting is written as a live line and no longer as a comment.
    EXPECT_NE(text.find("\neMailOnError=ops@lab\n"), std::string::npos);
}

} // namespace
