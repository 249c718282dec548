// The configuration editor: speed choices, the rewriting of a commented file and the
// handling of posted forms, on a configuration loaded into this process.
#include "config/ConfigEditor.h"

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "support/TestInstallation.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// Takes ownership of a heap String: the guard deletes it on return, after the std::string has been
// built from its text.
std::string take(String* heap) {
    std::unique_ptr<String> guard(heap);
    return heap->cString();
}

// The reload hook is handed over as a plain function that can't carry state of its own, so the
// count lives at file scope and SetUp zeroes it for each test.
int reloadRequests = 0;
void countReload() {
    reloadRequests++;
}

// A drive's speed items as device discovery leaves them.
void addDrive(const char* identity, int cd, int dvdPlusR) {
    const char* media[] = {"CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
    for (const char* medium : media) {
        std::string name = std::string(identity) + "." + medium;
        // An item created by the loaded file keeps the value from its line; adding the same name
        // again would throw.
        if (theConfig.findItem(name.c_str()) != nullptr)
            continue;
        int value = std::string(medium) == "CD"      ? cd
                    : std::string(medium) == "DVD+R" ? dvdPlusR
                                                     : 0;
        // The unique_ptr lets go only after addItem has returned, so an item that is refused with
        // an exception is still freed.
        auto item = std::make_unique<ConfigItem>(name.c_str(), new Integer(value));
        theConfig.addItem(item.get());
        item.release();
    }
}

// Gives each test an installation directory of its own and resets what outlives a test in this
// process: the editor's static settings and the error held by theConfig.
class ConfigEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        reloadRequests = 0;
        ConfigEditor::setReloadRequester(&countReload);
        // Several tests have posts refused, so the pause is kept to 20 milliseconds; TearDown sets
        // it to 1000.
        ConfigEditor::setRefusalPauseMillis(20);
    }
    void TearDown() override {
        ConfigEditor::setReloadRequester(nullptr);
        ConfigEditor::setRefusalPauseMillis(1000);
        // An accepted post leaves "Reload config pending" in theConfig, which the next test must
        // not inherit.
        theConfig.clearError();
    }

    // The file as an administrator wrote it, loaded; the editor shows its values, as
    // after a reload.
    void load(const std::string& body) {
        installation.write("config", "logDir = " + installation.logDir() + "\n" + body);
        Config::load(installation.configFile().c_str());
        for (int i = 0; i < theConfig.getItemCount(); i++) {
            ConfigItem* item = theConfig.getItem(i);
            // copyValue takes the target first. Without this step save() would copy editor values
            // that don't match the file over the ones just read.
            ConfigItem::copyValue(item->editorValue(), item->fileValue());
        }
    }

    std::string file() const { return installation.read("config"); }
    std::string password() const { return installation.read("password"); }

    // Takes the editor values over as a successful post does, and rewrites the file.
    void save() {
        // All items are copied, not only those a test has set, so this relies on the editor values
        // having been filled from the file beforehand.
        for (int i = 0; i < theConfig.getItemCount(); i++) {
            ConfigItem* item = theConfig.getItem(i);
            ConfigItem::copyValue(item->fileValue(), item->editorValue());
        }
        ConfigEditor::saveConfigFile();
    }

    // The text is converted to the type the item already has, so "off" fits a Boolean and "25" an
    // integer. The item must exist, because the result of findItem is used unchecked; drive items
    // need a device line or addDrive first.
    void setEditor(const char* name, const char* text) {
        ConfigItem::setFromText(theConfig.findItem(name)->editorValue(), text);
    }

    // Reads the value that belongs to the file, not the editor's. The cast is unchecked, so the
    // name must be that of an integer item.
    int fileInt(const char* name) {
        return static_cast<Integer*>(theConfig.findItem(name)->fileValue())->intValue();
    }

    TestInstallation installation{"qvbeditor"};
};

} // namespace

// Covers in one file what can happen to a line: rewritten in place, kept as it is, turned from a
// comment into a setting, moved to the drive block, dropped or appended.
TEST_F(ConfigEditorTest, SavingKeepsCommentsOrderAndForeignLinesAndMovesDriveLines) {
    // The body mixes blanks, "=" and indentation as separators on purpose, splits the drive's
    // lines by other settings and ends without a line feed.
    load("# Our burner\n"
         "simulation   true\n"
         "device.ACME-1.CD=16\n"
         "device.ACME-1.DVD+R = 8\n"
         "# spoolDir is where the uploads go\n"
         "organization = Example Ltd\n"
         "#showUsers=on\n"
         "  maxOpenSessions = 5\n"
         "device.ACME-1.CD-R=12\n"
         "# the end");
    // CD, DVD+R and CD-R already exist from the file, so this adds the other five media with speed
    // 0; none of those five may show up in the saved file.
    addDrive("device.ACME-1", 16, 8);
    setEditor("showUsers", "off");
    setEditor("spoolDir", "/srv/spool");
    // Zero is treated differently by medium: the DVD+R line disappears, while the CD line stays as
    // "device.ACME-1.CD=0".
    setEditor("device.ACME-1.DVD+R", "0");
    setEditor("device.ACME-1.CD", "0");
    setEditor("historyLength", "25");
    // Neither gracetime nor password may appear in the file after saving, although both are set
    // here.
    setEditor("gracetime", "3");
    setEditor("password", "secret");
    save();

    // Item lines come out as name=value with switches as on or off, so "simulation   true" becomes
    // "simulation=on" though nobody edited it. The organization line keeps its blanks.
    // "#showUsers=on" is replaced where it stood, whereas the remark that merely begins with the
    // word spoolDir stays and the setting is appended. The drive's lines are gathered behind the
    // last old line, followed by the new settings.
    EXPECT_EQ(file(), "logDir=" + installation.logDir() +
                          "\n"
                          "# Our burner\n"
                          "simulation=on\n"
                          "# spoolDir is where the uploads go\n"
                          "organization = Example Ltd\n"
                          "showUsers=off\n"
                          "maxOpenSessions=5\n"
                          "# the end\n"
                          "device.ACME-1.CD=0\n"
                          "device.ACME-1.CD-R=12\n"
                          "historyLength=25\n"
                          "spoolDir=/srv/spool\n");

    // The rewritten file reads back to the same values.
    Config::load(installation.configFile().c_str());
    // False can only come from the line that replaced the commented one, which shows that the new
    // line is live.
    EXPECT_FALSE(theConfig.getActiveBoolean("showUsers"));
    EXPECT_EQ(std::string(theConfig.getActiveValue("spoolDir").cString()), "/srv/spool");
    // Level 0 means that the reader took every line, the moved drive lines included.
    EXPECT_EQ(theConfig.getErrorLevel(), 0);
}

// Files whose lines the editor once rewrote so that they read back otherwise.
TEST_F(ConfigEditorTest, ASavedFileReadsBackAsSet) {
    std::string longURL = "http://x/" + std::string(1006, 'a') + "portNo=99";
    // The value serves twice: as the text put into the editor and as what must follow "item="
    // after the file has been read again.
    struct Case {
        const char* what;
        std::string body;
        const char* item;
        std::string value;
    } cases[] = {
        // The first line is the one read; a second line of the drive left in place
        // would come before the moved one.
        {"a drive line twice", "device.ACME-1.CD=4\ndevice.ACME-1.CD=6\n", "device.ACME-1.CD", "8"},
        {"a dropped zero speed given twice", "device.ACME-1.DVD+R=4\ndevice.ACME-1.DVD+R=6\n",
         "device.ACME-1.DVD+R", "0"},
        // Past 1023 characters the rest of a line must not become a line of its own.
        {"a value longer than a read buffer", "portNo=12411\n", "logoURL", longURL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(c.body);
        setEditor(c.item, c.value.c_str());
        save();
        // Read again as a reload does, into the items that exist.
        theConfig.clearError();
        theConfig.readConfigFiles();
        ConfigItem* item = theConfig.findItem(c.item);
        std::unique_ptr<String> line(item != nullptr
                                         ? theConfig.itemToString(theConfig.indexOf(c.item))
                                         : new String("absent"));
        // An item that is gone after the reading gives "absent" on both sides, so a dropped drive
        // line may leave either no item or one with the value set.
        EXPECT_EQ(std::string(line->cString()),
                  item != nullptr ? std::string(c.item) + "=" + c.value : "absent");
        // 12411 is the default in the drive cases and the file's own value in the last one, where
        // 99 would show that the tail of the long URL was read as a line.
        EXPECT_EQ(theConfig.getActiveInt("portNo"), 12411);
        EXPECT_EQ(theConfig.getErrorLevel(), 0) << file();
    }
}

// A file of nothing but a drive's speed, set to zero: the line goes, and what is left
// must not be taken for a missing file and written anew.
TEST_F(ConfigEditorTest, AFileLeftWithoutLinesStaysTheAdministrators) {
    // Written directly and not through load(), whose logDir line would remain in the file and
    // spoil the case.
    installation.write("config", "device.ACME-1.DVD+R=8\n");
    Config::load(installation.configFile().c_str());
    for (int i = 0; i < theConfig.getItemCount(); i++)
        ConfigItem::copyValue(theConfig.getItem(i)->editorValue(),
                              theConfig.getItem(i)->fileValue());
    setEditor("device.ACME-1.DVD+R", "0");
    save();
    // Reading is the step that would fill an empty file with the complete default configuration.
    theConfig.readConfigFiles();
    // A newly written configuration starts with the same heading but goes on with settings, so
    // only the exact match proves that the file was left alone.
    EXPECT_EQ(file(), "# Configuration of QVBserver\n");
}

TEST_F(ConfigEditorTest, SavingReplacesTheFileAsAWholeAndKeepsItsMode) {
    load("verify = 1\n");
    // 0640 differs from the 0644 of a newly created configuration, so the mode can only have been
    // carried over from the old file.
    chmod(installation.configFile().c_str(), 0640);
    save();
    struct stat st;
    ASSERT_EQ(stat(installation.configFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No ".new" file may be left beside the configuration once saving is done.
    EXPECT_FALSE(fileExists(installation.configFile() + ".new"));

    // Saving needs the existing file, whose comments and order it keeps; when that is gone it
    // throws and doesn't start a new one.
    unlink(installation.configFile().c_str());
    EXPECT_EQ(thrownMessage([] { ConfigEditor::saveConfigFile(); }),
              "Cannot open " + installation.configFile());
}

TEST_F(ConfigEditorTest, SpeedChoicesFollowTheMedium) {
    load("");
    addDrive("device.ACME-2", 16, 0);
    // Only the identity is filled in: together with "." and the medium it gives the name of the
    // item and of the form field.
    WriterEntry drive;
    drive.identity.assign("device.ACME-2");
    // The editor value becomes 48 while the file value stays 16, so the selected option shows
    // which of the two the form uses.
    setEditor("device.ACME-2.CD", "48");
    // For each medium, the speed that must close the list and one speed that must not be offered.
    struct Case {
        const char* medium;
        int highest;
        const char* absent;
    } cases[] = {{"CD", 64, "value=\"3\""},
                 {"DVD", 32, "value=\"36\""},
                 {"DVD+R", 16, "value=\"20\""},
                 {"DVD-RW", 16, "value=\"14\""},
                 {"CD-R", 64, "value=\"14\""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        std::string select = take(ConfigEditor::speedSelect(drive, c.medium));
        // rfind with position 0 matches at the very start only, so the list has to open with the
        // field name and the "-" entry for speed 0.
        EXPECT_EQ(select.rfind("<select name=\"device.ACME-2." + std::string(c.medium) +
                                   "\" size=\"1\">\n<option value=\"0\">-</option>\n",
                               0),
                  0u)
            << select;
        // The closing tag is part of the search text, which makes this the last option and not
        // just one of them.
        EXPECT_NE(select.find(">" + std::to_string(c.highest) + "x</option>\n</select>\n"),
                  std::string::npos)
            << select;
        // The quotes belong to the search text: value="3" must be missing for a CD although
        // value="32" would contain the same digit.
        EXPECT_EQ(select.find(c.absent), std::string::npos);
        EXPECT_NE(select.find("value=\"6\">6x"), std::string::npos);
    }
    EXPECT_NE(take(ConfigEditor::speedSelect(drive, "CD")).find("value=\"48\" selected>48x"),
              std::string::npos);
    // A drive without items is an error that names the item looked for; no empty list is returned.
    drive.identity.assign("device.NONE-1");
    EXPECT_EQ(thrownMessage([&] { ConfigEditor::speedSelect(drive, "CD"); }),
              "device.NONE-1.CD does not exist");
}

TEST_F(ConfigEditorTest, APostWithTheRightPasswordTakesTheValuesOverAndAsksForAReload) {
    load("# kept\nshowUsers = on\n");
    // The password is generated when the configuration is first loaded, so it has to be read from
    // disk and can't be written into the test.
    std::string right = password();
    ASSERT_FALSE(right.empty());
    // showUsers comes twice and the later "on" wins over "off". The line without a name and the
    // unknown name are passed over without an error, and two empty new passwords mean that the
    // password stays.
    ConfigEditor::handleConfigPost(("password=" + right +
                                    "\nshowUsers=off\nshowUsers=on\nejectOnDone=off\n"
                                    "=ignored\nunknownName=1\nnewPassword=\nnewPassword2=\n")
                                       .c_str());
    // showUsers is rewritten in its place, and ejectOnDone, which had no line, is appended.
    EXPECT_EQ(file(),
              "logDir=" + installation.logDir() + "\n# kept\nshowUsers=on\nejectOnDone=off\n");
    EXPECT_EQ(password(), right);
    EXPECT_EQ(reloadRequests, 1);
    // The pending reload is reported through the same record as errors, but with a level of its
    // own.
    String text, help;
    int level = 0;
    theConfig.getError(text, help, level);
    EXPECT_EQ(std::string(text.cString()), "Reload config pending");
    EXPECT_EQ(std::string(help.cString()), "Close all connections to QVBserver!");
    EXPECT_EQ(level, Config::errorLevelPending);
}

TEST_F(ConfigEditorTest, RefusedPostsChangeNothingOnDisk) {
    // message is the exception text; note tells whether it must also be shown in red at the
    // password field. The two bad values are reported by the exception alone.
    struct Case {
        const char* name;
        std::string form; // "@" stands for the right password
        const char* message;
        bool note;
    } cases[] = {
        {"wrong password", "password=guess\nverify=0\n", "Invalid password", true},
        {"no password", "verify=0\n", "Invalid password", true},
        {"bad number", "password=@\nverify=abc\n", "invalid integer <abc>", false},
        {"bad boolean", "password=@\nshowUsers=perhaps\n", "invalid boolean", false},
        {"new passwords differ", "password=@\nverify=0\nnewPassword=a1\nnewPassword2=a2\n",
         "Do not match", true},
        {"control character", "password=@\nnewPassword=a\tb\nnewPassword2=a\tb\n",
         "Invalid new password", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading again for each case builds the items afresh, so a message or value from the case
        // before can't satisfy the checks.
        load("verify = 1\n");
        std::string before = file();
        std::string right = password();
        std::string form = c.form;
        if (size_t at = form.find('@'); at != std::string::npos)
            form.replace(at, 1, right);
        EXPECT_EQ(thrownMessage([&] { ConfigEditor::handleConfigPost(form.c_str()); }), c.message);
        EXPECT_EQ(file(), before);
        EXPECT_EQ(password(), right);
        // Where the form carries verify=0 the value must still be 1 in memory: a refusal leaves no
        // half-applied form behind.
        EXPECT_EQ(fileInt("verify"), 1);
        EXPECT_EQ(reloadRequests, 0);
        std::string note = theConfig.findItem("password")->message.cString();
        EXPECT_EQ(note, c.note ? "<font color=\"#FF0000\">" + std::string(c.message) + "</font>"
                               : std::string());
    }
}

TEST_F(ConfigEditorTest, APasswordChangeStoresTheNewPassword) {
    load("");
    std::string old = password();
    ConfigEditor::handleConfigPost(
        ("password=" + old + "\nnewPassword=n3w pass\nnewPassword2=n3w pass\n").c_str());
    // A blank inside the password belongs to it, and the file holds the password without a line
    // feed.
    EXPECT_EQ(password(), "n3w pass");
    struct stat st;
    ASSERT_EQ(stat(installation.file("password").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The new password applies at once, without a reload. The form also lacks its final line feed
    // here, which must not matter.
    EXPECT_EQ(thrownMessage([&] { ConfigEditor::handleConfigPost(("password=" + old).c_str()); }),
              "Invalid password");
    // The empty text stands for no exception.
    EXPECT_EQ(thrownMessage([] { ConfigEditor::handleConfigPost("password=n3w pass\n"); }), "");
}

TEST_F(ConfigEditorTest, WithoutAReadablePasswordFileNoPasswordIsAccepted) {
    load("");
    unlink(installation.file("password").c_str());
    // getPassword would fall back to the shipped password; the editor does not.
    std::string form = "password=" + std::string(Config::getInitialPassword().cString()) + "\n";
    // A password file that can't be read refuses everyone, even someone who knows the initial
    // password.
    EXPECT_EQ(thrownMessage([&] { ConfigEditor::handleConfigPost(form.c_str()); }),
              "Invalid password");
    // An empty file must not make the empty password the right one.
    installation.write("password", "");
    EXPECT_EQ(thrownMessage([] { ConfigEditor::handleConfigPost("password=\n"); }),
              "Invalid password");
}

TEST_F(ConfigEditorTest, ThePostedTextIsLoggedWithoutPasswords) {
    // The debug setting turns on the logging of posted forms, and start() is used here in place of
    // load() to get a log file.
    installation.start("debug = POST\n");
    std::string right = password();
    ConfigEditor::handleConfigPost(
        ("password=" + right + "\nnewPassword=Zq9secret\nnewPassword2=Zq9secret\nverify=1\n")
            .c_str());
    std::string log = readFile(installation.logFile());
    // The password line stays visible with its value masked, while ordinary settings are logged as
    // posted.
    EXPECT_NE(log.find("POST password=*"), std::string::npos) << log;
    EXPECT_NE(log.find("verify=1"), std::string::npos);
    // Both the current and the new password must be missing from the whole log, not just from the
    // POST line.
    EXPECT_EQ(log.find(right), std::string::npos);
    EXPECT_EQ(log.find("Zq9secret"), std::string::npos);
}
