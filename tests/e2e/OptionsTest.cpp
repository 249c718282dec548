// The option commands through the real daemon: their replies and texts.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <gtest/gtest.h>
#include <memory>

namespace {
// Sends option commands to a running daemon and compares the replies with exact texts. The fixture
// fixes the settings that replies depend on before it starts the daemon. One test walks a table of
// commands over a single connection; the other shows that answers to a medium question are
// silently dropped when no question is open.
class OptionSession : public DaemonFixture {
protected:
    void SetUp() override {
        // The upper bound counts as allowed: with 3 here, the table expects "setCopies 3" to pass
        // and 0 and 4 to be refused.
        sandbox.set("maxCopies", "3");
        // The DVD answer then does not depend on the drives an installation has.
        sandbox.set("DVDSupport", "off");
        start();
    }
};
} // namespace

TEST_F(OptionSession, CommandsAnswerWithTheirTexts) {
    LineClient client(sandbox.port());
    const std::string invalid = "ERR missing or invalid argument";
    struct Case {
        std::string line;
        std::string reply;
    } cases[] = {
        {"setCopies 0", invalid},
        {"setCopies 4", invalid},
        {"setCopies two", invalid},
        {"setCopies 3", "OK "},
        {"setSpeed 48", "OK "},
        {"setSpeed", invalid},
        {"setVolumeID " + std::string(40, 'V'), "OK "},
        {"setVolumeID", "ERR setVolumeID <ID>"},
        {"setMedium CD-R", "OK "},
        {"setMedium DVD-R", "ERR DVD-R support disabled!"},
        {"setMedium CD-R extra", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]"},
        {"setBootImage /isolinux/isolinux.bin", "OK "},
        {"setBootImage ../../etc/shadow", "ERR file name contains /../"},
        {"setWriteProtection", "ERR setWriteProtection <key>"},
        {"setAcceptKey", "ERR setAcceptKey <key>"},
        {"setProjectInfo from to label", "ERR setProjectInfo <from> <to> <label> <contents>"},
        {"setVerify", "OK "},
        {"setOverburn", "OK "},
        {"setWriter", "OK "},
        {"setDAO", "OK "},
        {"setShowCdrecord", "OK "},
        {"setProtocol 5", "OK "},
        {"resetOptions", "OK "},
    };
    // One session takes the whole table in order; a mismatch is reported with its command and the
    // loop goes on.
    for (const Case& c : cases)
        EXPECT_EQ(client.command(c.line).final, c.reply) << c.line;
}

TEST_F(OptionSession, CancelAndAcceptAnswersOutsideAWaitAreSilent) {
    LineClient client(sandbox.port());
    // The last command lacks its argument on purpose: its error text cannot be mistaken for an "OK
    // " to one of the five before it.
    client.sendRaw("cancel\nsetAcceptEmptyCD\nsetAcceptKey2 "
                   "k\nsetAcceptMedium\nsetAcceptWithoutUserID\nsetVolumeID\n");
    // The first line that comes back is the reply to the last command.
    std::string line;
    ASSERT_TRUE(client.readLine(line));
    EXPECT_EQ(line, "ERR setVolumeID <ID>");
    // An error or an extra line sent for the upper-case spelling would be read in place of, or
    // ahead of, the answer to noop.
    client.sendRaw("CANCEL\n");
    Reply next = client.command("noop");
    EXPECT_EQ(next.final, "OK ");
    EXPECT_TRUE(next.lines.empty());
}
