// Copies of a master disc in the reader ("burnCopy") and reading a disc into a
// session ("readImage"), on emulated drives in hardware emulation, so that the raw
// devices are the emulator's discs and the verification compares them for real.
#include "HardwareDrives.h"
#include "support/HttpClient.h"
#include "support/LineClient.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr long long audioFrameBytes = 2352;

class MasterCopy : public HardwareDrives {
protected:
    // Sends "burnCopy" and puts the master in once the server asks for it; the reply.
    Reply burnCopy(LineClient& client, const std::function<void()>& insertMaster) {
        return client.command("burnCopy", "INFO Please insert the master CD into the drive No. ",
                              insertMaster);
    }

    // The writer that holds a written medium now, with both writers given blanks before.
    std::string writtenWriter() {
        for (const char* name : {"cd", "dvd"})
            if (drives.status(name)["sessions"] != "0")
                return name;
        return "";
    }

    // A copy of a data master with the given copier, verified.
    void copyDataMaster(bool cdrdao) {
        sandbox.set("cdrdao", cdrdao ? "on" : "off");
        start();
        std::string image = makeImage("data", 300);
        drives.insertBlank("cd", "CD-R");
        drives.insertBlank("dvd", "CD-R");
        LineClient client(sandbox.port());
        ASSERT_TRUE(client.command("setVerify").ok());
        Reply r = burnCopy(client, [&] { drives.insertImage("reader", "CD-ROM", image); });
        ASSERT_EQ(r.final, "OK cdrecord success");
        EXPECT_TRUE(r.hasLine("HINT verifying"));
        std::string target = writtenWriter();
        ASSERT_NE(target, "");
        EXPECT_EQ(discBytes(target, fs::file_size(image)), readFile(image));
        // The copy is ejected and the master handed back; both drives are free again.
        EXPECT_EQ(drives.status(target)["tray"], "open");
        EXPECT_EQ(drives.status("reader")["tray"], "open");
        expectDrivesFree();
    }

    // Both writers and the reader are idle again, with no ticket left in a queue, and
    // no drive was ever granted to a job while another held it.
    void expectDrivesFree() {
        // The reply may come a moment before the job lets its drives go.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        nlohmann::json status;
        for (;;) {
            status = nlohmann::json::parse(
                httpRequest(sandbox.port(), "GET /status.json HTTP/1.0\r\n\r\n").body);
            bool free = status["drives"].size() == 3u;
            for (const auto& drive : status["drives"])
                free = free && drive["state"] == "free" && drive["queued"] == 0;
            if (free || std::chrono::steady_clock::now() > deadline)
                break;
            usleep(50000);
        }
        ASSERT_EQ(status["drives"].size(), 3u);
        for (const auto& drive : status["drives"]) {
            EXPECT_EQ(drive["state"], "free") << drive;
            EXPECT_EQ(drive["queued"], 0) << drive;
        }
        EXPECT_EQ(std::string::npos, daemon->output().find("held by another job"));
    }
};

} // namespace

TEST_F(MasterCopy, DataCdWithCdrdaoIsVerifiedEqualToTheMaster) {
    copyDataMaster(true);
}

TEST_F(MasterCopy, DataCdWithCdrecordIsVerifiedEqualToTheMaster) {
    copyDataMaster(false);
}

TEST_F(MasterCopy, AudioMasterIsCopiedWithCdrdaoButNotVerified) {
    sandbox.set("cdrdao", "on");
    start();
    // One audio track of 300 frames of samples.
    std::string samples;
    for (long long i = 0; i < 300 * audioFrameBytes; i++)
        samples += static_cast<char>((i * 7 + i / 2352) & 0xFF);
    std::string file = sandbox.path("audio.raw");
    writeFile(file, samples);
    drives.insertBlank("cd", "CD-R");
    drives.insertBlank("dvd", "CD-R");
    LineClient client(sandbox.port());
    ASSERT_TRUE(client.command("setVerify").ok());
    Reply r = burnCopy(client, [&] { drives.insertAudio("reader", "CD-ROM", file); });
    ASSERT_EQ(r.final, "OK cdrecord success");
    EXPECT_FALSE(r.hasLine("HINT verifying"));
    std::string target = writtenWriter();
    ASSERT_NE(target, "");
    EXPECT_EQ(drives.status(target)["track.1"], "1,0,300,audio");
    EXPECT_EQ(discBytes(target, samples.size()), samples);
}

TEST_F(MasterCopy, FailedCopiesSayWhyAndLeaveBothDrivesFree) {
    sandbox.set("cdrdao", "on");
    start();
    std::string image = makeImage("faults", 200);
    struct Case {
        const char* what;
        std::function<void()> arm;
        std::function<void()> master;
        std::string reply;
    };
    const Case cases[] = {
        {"a blank master", [] {}, [&] { drives.insertBlank("reader", "CD-R"); },
         "ERR Source disk is empty."},
        // cdrdao dies without a word: its exit status alone tells the copy failed.
        {"cdrdao killed while writing",
         [&] {
             drives.fault("cd", "kill-mid-write");
             drives.fault("dvd", "kill-mid-write");
         },
         [&] { drives.insertImage("reader", "CD-ROM", image); }, "ERR cdrdao failed"},
        // The drives are free again: the next copy gets them and succeeds.
        {"a good copy afterwards",
         [&] {
             drives.fault("cd", "none");
             drives.fault("dvd", "none");
         },
         [&] { drives.insertImage("reader", "CD-ROM", image); }, "OK cdrecord success"},
    };
    LineClient client(sandbox.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        drives.insertBlank("cd", "CD-R");
        drives.insertBlank("dvd", "CD-R");
        c.arm();
        Reply r = burnCopy(client, c.master);
        EXPECT_EQ(r.final, c.reply);
        // The writer's medium is handed back whatever happened, and so is the master.
        EXPECT_EQ(drives.status("reader")["tray"], "open");
    }
    EXPECT_NE(std::string::npos, daemon->output().find("result of cdrdao = "));
    expectDrivesFree();
}

TEST_F(MasterCopy, AMasterNotInsertedInTimeEndsTheReservation) {
    sandbox.set("waitForCD", "0");
    start();
    drives.insertBlank("cd", "CD-R");
    drives.insertBlank("dvd", "CD-R");
    LineClient client(sandbox.port());
    Reply r = burnCopy(client, [] {});
    EXPECT_EQ(r.final, "ERR reservation timeout");
    EXPECT_EQ(drives.status("reader")["tray"], "open");
    // A blank that was waiting in the writer goes back to the user as well.
    std::string open = drives.status("cd")["tray"] + drives.status("dvd")["tray"];
    EXPECT_NE(std::string::npos, open.find("open"));
}

TEST_F(MasterCopy, BurnCopyNeedsCopySupport) {
    sandbox.set("copySupport", "off");
    start();
    LineClient client(sandbox.port());
    EXPECT_EQ(client.command("burnCopy").final, "ERR not supported");
}

TEST_F(MasterCopy, ADiscReadIntoASessionIsBurnedToTwoBlanks) {
    start();
    std::string image = makeImage("read", 500);
    std::string bytes = readFile(image);
    // The master goes into whichever writer the job is given.
    drives.insertImage("cd", "CD-ROM", image);
    drives.insertImage("dvd", "CD-ROM", image);
    LineClient client(sandbox.port(), LineClient::Entry::qvbp, std::chrono::seconds(120));
    ASSERT_TRUE(client.command("user noID tester").ok());
    ASSERT_TRUE(client.command("newSession").ok());
    Reply read = client.command("readImage");
    ASSERT_EQ(read.final, "OK readcd success");
    EXPECT_TRUE(read.hasLine("HINT percentDone 100.000000"));
    std::string track;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.path("spool")))
        if (entry.path().filename() == "track001.iso")
            track = entry.path();
    ASSERT_NE(track, "");
    EXPECT_EQ(readFile(track), bytes);

    ASSERT_TRUE(client.command("setCopies 2").ok());
    ASSERT_TRUE(client.command("setVerify").ok());
    // Each copy task keeps its drive and takes copies until none is left: blanks present
    // from the start could let the first task finish a copy of this small image before
    // the second has its drive, and then ask for a second blank in its own drive. So the
    // blanks go in once a task has its drive (the first "writer reserved"). The masters
    // come out first, as a user takes them out: a blank put in the place of a disc in a
    // closed drive could change under a medium check that is reading it.
    drives.eject("cd");
    drives.eject("dvd");
    Reply burn = client.command("burnSession", "HINT writer reserved", [&] {
        drives.insertBlank("cd", "CD-R");
        drives.insertBlank("dvd", "CD-R");
    });
    ASSERT_EQ(burn.final, "OK cdrecord success");
    for (const char* writer : {"cd", "dvd"})
        EXPECT_EQ(discBytes(writer, bytes.size()), bytes) << writer;
}

// The demo's way: simulation mode, where the reader is known by the device the bus scan
// gives it (/dev/srN), not by its disc file.
class SimulatedMasterCopy : public DaemonFixture {};

TEST_F(SimulatedMasterCopy, ADataCdIsCopiedWithCdrecord) {
    sandbox.addReader();
    sandbox.set("ejectOnReservation", "off");
    start();
    Drives drives(sandbox.drives().dir());
    std::string dir = sandbox.path("master");
    fs::create_directories(dir);
    writeFile(dir + "/a.txt", std::string(100000, 'a'));
    std::string image = sandbox.path("master.iso");
    std::string out;
    ASSERT_EQ(runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-o", image, dir}, out), 0)
        << out;
    drives.insertBlank("cd", "CD-R");
    drives.insertBlank("dvd", "CD-R");
    LineClient client(sandbox.port());
    Reply r = client.command("burnCopy", "INFO Please insert the master CD",
                             [&] { drives.insertImage("reader", "CD-ROM", image); });
    ASSERT_EQ(r.final, "OK cdrecord success");
    std::string bytes = readFile(image);
    std::string cd = readFile(sandbox.drives().device("cd")).substr(0, bytes.size());
    std::string dvd = readFile(sandbox.drives().device("dvd")).substr(0, bytes.size());
    EXPECT_TRUE(cd == bytes || dvd == bytes);
}

// With a single drive there is no reader besides the writer: the copy is refused before
// anything is reserved, instead of the writer's ticket waiting for ever behind the
// reader's on the same drive.
TEST_F(SimulatedMasterCopy, WithOneDriveACopyIsRefusedAtOnceAndTheDriveStaysFree) {
    std::string cd = sandbox.drives().device("cd");
    sandbox.set("devices", cd + "(" + cd + ")");
    sandbox.set("ejectOnReservation", "off");
    start();
    Drives drives(sandbox.drives().dir());
    drives.insertBlank("cd", "CD-RW");
    LineClient client(sandbox.port(), LineClient::Entry::qvbp, std::chrono::seconds(20));
    EXPECT_EQ(client.command("burnCopy").final, "ERR not supported");
    EXPECT_EQ(drives.status("cd")["tray"], "closed");
    // The drive serves the next job at once.
    EXPECT_EQ(client.command("blank fast").final, "OK cdrecord success");
}
