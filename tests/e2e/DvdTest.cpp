// DVD recording through the running daemon on emulated drives. In hardware emulation:
// the media information, formatting, growisofs for a master copy, a data session and
// an image file, blanking, and growisofs's failures. In simulation mode: blank and
// written DVDs told apart without the media information.
#include "HardwareDrives.h"
#include "support/IsoTree.h"
#include "support/LineClient.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Dvd : public HardwareDrives {
protected:
};

} // namespace

TEST_F(Dvd, AMasterDvdIsCopiedFromTheReaderAndVerified) {
    start();
    std::string image = makeImage("master", 600);
    drives.insertBlank("dvd", "DVD-R");
    LineClient client(sandbox.port());
    ASSERT_TRUE(client.command("setMedium DVD-R").ok());
    ASSERT_TRUE(client.command("setVerify").ok());
    // The drive cannot be opened at the first attempt: growisofs is run again.
    drives.fault("dvd", "unable-to-open");
    Reply r = client.command("burnCopy", "INFO Please insert the master CD",
                             [&] { drives.insertImage("reader", "DVD-ROM", image); });
    ASSERT_EQ(r.final, "OK cdrecord success");
    EXPECT_TRUE(r.hasLine("HINT growisofs started"));
    EXPECT_TRUE(r.hasLine("HINT verifying"));
    EXPECT_EQ(discBytes("dvd", fs::file_size(image)), readFile(image));
    std::string log = daemon->output();
    EXPECT_NE(std::string::npos, log.find("DVDplusRW::writeDVD() retry 1: unable to open " +
                                          sandbox.drives().device("dvd")));
    // Writer and master reader as one argument.
    EXPECT_NE(std::string::npos, log.find("\"" + sandbox.drives().device("dvd") + "=" +
                                          sandbox.drives().device("reader") + "\""));
    EXPECT_NE(std::string::npos, log.find("growisofs success"));
}

namespace {

// A client with a new session holding the files (flat names) and the options, at the
// protocol's first version and without Rock Ridge.
std::unique_ptr<LineClient> flatSession(int port, const std::map<std::string, std::string>& files,
                                        const std::vector<std::string>& options) {
    auto client =
        std::make_unique<LineClient>(port, LineClient::Entry::qvbp, std::chrono::seconds(120));
    EXPECT_EQ(client->command("user noID tester").final, "OK ");
    EXPECT_EQ(client->command("newSession").final, "OK ");
    for (const std::string& o : options)
        EXPECT_EQ(client->command(o).final.substr(0, 2), "OK") << o;
    for (const auto& [name, data] : files) {
        client->sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 1000\n" +
                        data);
        EXPECT_EQ(client->readReply().final, "OK file stored") << name;
    }
    return client;
}

std::map<std::string, std::string> filesOf(const std::string& tag, size_t size) {
    std::string big;
    for (size_t i = 0; big.size() < size; i++)
        big += tag + " " + std::to_string(i * 7919) + "\n";
    return {{tag + ".txt", big}, {"readme-" + tag, "written by " + tag + "\n"}};
}

} // namespace

TEST_F(Dvd, DataSessionsOnEachKindOfMediumAreWrittenAndVerified) {
    start();
    struct Case {
        const char* medium;
        const char* tag;
        bool formatted; // dvd+rw-format ran first: a blank DVD+RW is formatted
    };
    const Case cases[] = {
        {"DVD+RW", "plusrw", true},
        {"DVD-R", "dashr", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        drives.insertBlank("dvd", c.medium);
        size_t logged = daemon->output().size();
        auto files = filesOf(c.tag, 200 * 1024);
        auto client =
            flatSession(sandbox.port(), files,
                        {std::string("setMedium ") + c.medium, "setVerify", "setRockRidge"});
        Reply r = client->command("burnSession");
        ASSERT_EQ(r.final, "OK cdrecord success");
        EXPECT_TRUE(r.hasLine("HINT growisofs started"));
        EXPECT_TRUE(r.hasLine("HINT verifying"));
        EXPECT_EQ(r.hasLine("HINT dvd-format started"), c.formatted);
        EXPECT_EQ(readTree(sandbox.drives().device("dvd")), fingerprint(files));
        std::string log = daemon->output().substr(logged);
        EXPECT_NE(std::string::npos, log.find("growisofs success"));
        EXPECT_EQ(std::string::npos, log.find("\"-M\"")) << "a blank medium starts with -Z";
    }
}

TEST_F(Dvd, ASecondSessionIsAppendedToADvdPlusR) {
    start();
    drives.insertBlank("dvd", "DVD+R");
    auto first = filesOf("first", 100 * 1024);
    auto second = filesOf("second", 100 * 1024);
    for (const auto* files : {&first, &second}) {
        auto client =
            flatSession(sandbox.port(), *files, {"setMedium DVD+R", "setVerify", "setRockRidge"});
        ASSERT_EQ(client->command("burnSession").final, "OK cdrecord success");
        drives.close("dvd");
    }
    auto state = drives.status("dvd");
    ASSERT_EQ(state["sessions"], "2");
    EXPECT_NE(std::string::npos, daemon->output().find("\"-M\""));
    // The new session imports the first one: both sets of files are on the disc.
    long long start = std::stoll(state["session.2"]);
    std::map<std::string, std::string> both = first;
    both.insert(second.begin(), second.end());
    EXPECT_EQ(readTree(sandbox.drives().device("dvd"), start), fingerprint(both));
}

TEST_F(Dvd, AnImageFileIsWrittenAsItIs) {
    start();
    std::string image = makeImage("image", 400);
    drives.insertBlank("dvd", "DVD-R");
    auto client = flatSession(sandbox.port(), {}, {"setMedium DVD-R", "setVerify"});
    std::string bytes = readFile(image);
    client->sendRaw("putTrack iso " + std::to_string(bytes.size()) + "\n" + bytes);
    ASSERT_EQ(client->readReply().final, "OK file stored");
    Reply r = client->command("burnSession");
    ASSERT_EQ(r.final, "OK cdrecord success");
    EXPECT_TRUE(r.hasLine("HINT verifying"));
    EXPECT_EQ(discBytes("dvd", bytes.size()), bytes);
}

TEST_F(Dvd, BlankingADvdRwAllAndFastAndACdRwWithCdrecord) {
    start();
    std::string image = makeImage("old", 300);
    struct Case {
        const char* mode;
        const char* medium;
        const char* tool; // the program that blanked
        std::string status;
    };
    const Case cases[] = {
        {"all", "DVD-RW", "growisofs", "blank"},
        // The start of the medium is overwritten with the image of an empty directory.
        {"fast", "DVD-RW", "growisofs", "appendable"},
        // A CD-RW asked for: cdrecord blanks it, though the drive is a DVD writer.
        {"fast", "CD-RW", "cdrecord", "blank"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + " " + c.mode);
        drives.insertImage("dvd", c.medium, image, true);
        drives.insertImage("cd", "CD-RW", image, true);
        size_t logged = daemon->output().size();
        LineClient client(sandbox.port());
        ASSERT_TRUE(client.command(std::string("setMedium ") + c.medium).ok());
        Reply r = client.command(std::string("blank ") + c.mode);
        ASSERT_EQ(r.final, "OK cdrecord success");
        std::string log = daemon->output().substr(logged);
        bool growisofs =
            log.find("DVDplusRW::run_cdrecordBlank " + std::string(c.mode)) != std::string::npos;
        EXPECT_EQ(growisofs, std::string(c.tool) == "growisofs");
        if (std::string(c.tool) == "cdrecord") {
            EXPECT_NE(std::string::npos, log.find("\"blank=fast\""));
        }
        if (growisofs) {
            EXPECT_EQ(drives.status("dvd")["status"], c.status);
        } else {
            // Whichever of the two writers the CD-RW job was given.
            std::string both = drives.status("cd")["status"] + " " + drives.status("dvd")["status"];
            EXPECT_NE(std::string::npos, both.find(c.status)) << both;
        }
        // No directory below /tmp that others could fill: the empty image comes from the
        // server's own spool and is gone afterwards.
        EXPECT_EQ(std::string::npos, log.find("/tmp/QVBserver"));
    }
    for (const auto& entry : fs::directory_iterator(sandbox.path("spool")))
        EXPECT_EQ(entry.path().filename().string().rfind(".blank-", 0), std::string::npos);
}

TEST_F(Dvd, GrowisofsFailuresReachTheClientAndLeaveTheDriveFree) {
    start();
    std::string image = makeImage("written", 200);
    std::string device = sandbox.drives().device("dvd");
    struct Case {
        const char* what;
        std::function<void()> medium;
        std::string reply;
    };
    const Case cases[] = {
        // growisofs says why in a ":-(" line before it exits.
        {"a closed DVD-R", [&] { drives.insertImage("dvd", "DVD-R", image); },
         "ERR growisofs [" + device + ": media is not appendable]"},
        // Killed without a word: an unfinished disc is no success.
        {"growisofs killed while writing",
         [&] {
             drives.insertBlank("dvd", "DVD-R");
             drives.fault("dvd", "kill-mid-write");
         },
         "ERR growisofs failed"},
        {"a good write afterwards", [&] { drives.insertBlank("dvd", "DVD-R"); },
         "OK cdrecord success"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.medium();
        auto client = flatSession(sandbox.port(), filesOf("f", 300 * 1024), {"setMedium DVD-R"});
        EXPECT_EQ(client->command("burnSession").final, c.reply);
    }
}

namespace {

// The daemon in simulation mode, as the demo runs it: dvd+rw-mediainfo does not run
// and the medium type is the one the session asks for.
class DvdSimulation : public DaemonFixture {
protected:
    void SetUp() override { sandbox.set("ejectOnReservation", "off"); }
    Drives drives{sandbox.drives().dir()};
};

} // namespace

TEST_F(DvdSimulation, BlankDvdsAreWrittenFromTheStartAndWrittenOnesAppendedTo) {
    start();
    struct Case {
        const char* medium;
        bool formatted; // a blank DVD+RW or DVD-RW is formatted first
    };
    const Case cases[] = {{"DVD+RW", true}, {"DVD-RW", true}, {"DVD+R", false}, {"DVD-R", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        drives.insertBlank("dvd", c.medium);
        size_t logged = daemon->output().size();
        auto files = filesOf("blank", 100 * 1024);
        auto client = flatSession(sandbox.port(), files,
                                  {std::string("setMedium ") + c.medium, "setRockRidge"});
        Reply r = client->command("burnSession");
        ASSERT_EQ(r.final, "OK cdrecord success");
        EXPECT_EQ(r.hasLine("HINT dvd-format started"), c.formatted);
        EXPECT_EQ(readTree(sandbox.drives().device("dvd")), fingerprint(files));
        std::string log = daemon->output().substr(logged);
        EXPECT_NE(std::string::npos, log.find("\"-Z\""));
        EXPECT_EQ(std::string::npos, log.find("dvd+rw-mediainfo"));
    }

    // The DVD+R written last gets a second session: a written disc is not taken for blank.
    drives.insertBlank("dvd", "DVD+R");
    for (const char* tag : {"first", "second"}) {
        auto client = flatSession(sandbox.port(), filesOf(tag, 50 * 1024),
                                  {"setMedium DVD+R", "setRockRidge"});
        ASSERT_EQ(client->command("burnSession").final, "OK cdrecord success") << tag;
        drives.close("dvd");
    }
    EXPECT_EQ(drives.status("dvd")["sessions"], "2");
    EXPECT_NE(std::string::npos, daemon->output().find("\"-M\""));
}
