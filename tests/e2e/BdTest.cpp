// BDs, double-layer DVDs and files of 4 GiB and more through the running daemon on an
// emulated BD writer in hardware emulation: the media information types the medium,
// growisofs writes it, QVBverify reads it back.
#include "HardwareDrives.h"
#include "support/HttpClient.h"
#include "support/IsoTree.h"
#include "support/LineClient.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr long long gib = 1LL << 30;

bool hasLinePrefix(const Reply& r, const std::string& prefix) {
    for (const std::string& line : r.lines)
        if (line.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::string allLines(const Reply& r) {
    std::string text;
    for (const std::string& line : r.lines)
        text += line + "\n";
    return text + r.final;
}

class Bd : public HardwareDrives {
protected:
    void SetUp() override {
        sandbox.addBdWriter();
        HardwareDrives::SetUp();
        // Room for a session of several GiB (its big file is linked, not copied).
        sandbox.set("maxMBytesPerSession", "20000");
        sandbox.set("maxMBytesInSpoolDir", "40000");
    }

    // A client with a new session holding small files and the options.
    std::unique_ptr<LineClient> session(const std::map<std::string, std::string>& files,
                                        const std::vector<std::string>& options) {
        auto client = std::make_unique<LineClient>(sandbox.port(), LineClient::Entry::qvbp,
                                                   std::chrono::seconds(300));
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

    static std::map<std::string, std::string> filesOf(const std::string& tag) {
        std::string text;
        for (int i = 0; text.size() < 64 * 1024; i++)
            text += tag + " " + std::to_string(i) + "\n";
        return {{tag + ".txt", text}, {"readme-" + tag, "written by " + tag + "\n"}};
    }

    // A sparse file of `size` bytes in the export area with a few marked places.
    std::string sparseExport(const std::string& name, long long size) {
        std::string path = sandbox.path("export/" + name);
        fs::create_directories(fs::path(path).parent_path());
        writeFile(path, "the first bytes of " + name);
        fs::resize_file(path, static_cast<uintmax_t>(size));
        FILE* f = fopen(path.c_str(), "r+");
        for (long long at : {4 * gib - 1, size - 5}) {
            fseek(f, static_cast<long>(at), SEEK_SET);
            fputs("mark", f);
        }
        fclose(f);
        return path;
    }

    static long long allocatedBytes(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) * 512 : -1;
    }
};

} // namespace

TEST_F(Bd, ABdrSessionWithAFiveGiBFileIsWrittenWholeAndVerified) {
    start();
    sparseExport("video/film.bin", 5 * gib + 12345);
    drives.insertBlank("bd", "BD-R");
    auto client = session(filesOf("bd"), {"setMedium BD-R", "setVerify", "setRockRidge"});
    ASSERT_EQ(client->command("linkFile video/film.bin film.bin").final, "OK file linked");
    Reply r = client->command("burnSession");
    ASSERT_EQ(r.final, "OK cdrecord success");
    EXPECT_TRUE(r.hasLine("HINT verifying"));
    EXPECT_FALSE(r.hasLine("HINT dvd-format started")) << "a BD-R is written as it is";
    // The BD's own capacity, from the media information, in KiB.
    EXPECT_TRUE(hasLinePrefix(r, "HINT capacity 24438784 ")) << allLines(r);
    std::string log = daemon->output();
    EXPECT_NE(log.find("\"-allow-limited-size\""), std::string::npos);
    EXPECT_NE(log.find("\"-udf\""), std::string::npos);
    auto state = drives.status("bd");
    EXPECT_EQ(state["medium"], "BD-R");
    EXPECT_EQ(state["sessions"], "1");
    // Every byte went onto the disc, the zeros as holes of the emulator's disc file.
    EXPECT_GT(static_cast<long long>(fs::file_size(sandbox.drives().device("bd"))), 5 * gib);
    EXPECT_LT(allocatedBytes(sandbox.drives().device("bd")), 64LL << 20);
}

TEST_F(Bd, ABdreIsFormattedOnceAndRewritten) {
    start();
    drives.insertBlank("bd", "BD-RE");
    auto first = filesOf("first");
    auto second = filesOf("second");
    Reply r =
        session(first, {"setMedium BD-RE", "setVerify", "setRockRidge"})->command("burnSession");
    ASSERT_EQ(r.final, "OK cdrecord success");
    EXPECT_TRUE(r.hasLine("HINT dvd-format started"));
    EXPECT_EQ(drives.status("bd")["formatted"], "1");
    EXPECT_EQ(readTree(sandbox.drives().device("bd")), fingerprint(first));
    drives.close("bd");

    // Written anew from the start: not formatted again, and only the new files remain.
    r = session(second, {"setMedium BD-RE", "setVerify", "setRockRidge", "setBlankTOC"})
            ->command("burnSession");
    ASSERT_EQ(r.final, "OK cdrecord success");
    EXPECT_FALSE(r.hasLine("HINT dvd-format started"));
    EXPECT_EQ(readTree(sandbox.drives().device("bd")), fingerprint(second));
}

TEST_F(Bd, ADvdPlusRDoubleLayerTakesTwoAppendedSessions) {
    start();
    drives.insertBlank("bd", "DVD+R-DL");
    std::map<std::string, std::string> all;
    for (const char* tag : {"base", "second", "third"}) {
        auto files = filesOf(tag);
        all.insert(files.begin(), files.end());
        Reply r = session(files, {"setMedium DVD+R-DL", "setVerify", "setRockRidge"})
                      ->command("burnSession");
        ASSERT_EQ(r.final, "OK cdrecord success") << tag;
        // The double layer's capacity, not a single-layer DVD's.
        EXPECT_TRUE(hasLinePrefix(r, "HINT capacity 8347648 ")) << allLines(r);
        drives.close("bd");
    }
    auto state = drives.status("bd");
    ASSERT_EQ(state["sessions"], "3");
    EXPECT_EQ(state["medium"], "DVD+R-DL");
    // The last session imports the earlier ones: all files are on the disc.
    long long start = std::stoll(state["session.3"]);
    EXPECT_EQ(readTree(sandbox.drives().device("bd"), start), fingerprint(all));
}

TEST_F(Bd, AMediumOfAnotherTypeIsRefusedAndATooLargeSessionMayNotFit) {
    start();
    // A double-layer DVD+R, which the media information once left typed as a CD.
    drives.insertBlank("bd", "DVD+R-DL");
    auto client = session(filesOf("typed"), {"setMedium BD-R"});
    client->sendRaw("burnSession\n");
    std::vector<std::string> seen;
    std::string line;
    while (client->readLine(line)) {
        seen.push_back(line);
        if (line.rfind("901 ", 0) == 0 && line.find("expected") != std::string::npos)
            break;
    }
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "901 DVD+R-DL");
    EXPECT_EQ(seen.back(), "901 BD-R expected, DVD+R-DL found -> eject");
    client->sendRaw("cancel\n");
    EXPECT_EQ(client->readReply().final, "ERR reservation cancelled");

    // A 5 GiB file for a single-layer DVD: refused from the media information's
    // figures before anything is written.
    sparseExport("big.bin", 5 * gib);
    drives.insertBlank("dvd", "DVD+R");
    auto big = session({}, {"setMedium DVD+R"});
    ASSERT_EQ(big->command("linkFile big.bin big.bin").final, "OK file linked");
    Reply r = big->command("burnSession");
    EXPECT_EQ(r.final, "ERR may not fit");
    EXPECT_TRUE(hasLinePrefix(r, "INFO 5120 MB to write, 4482 MB free on the DVD+R"))
        << allLines(r);
    EXPECT_EQ(drives.status("dvd")["status"], "blank");
    EXPECT_EQ(drives.status("dvd")["sessions"], "0");
}

TEST_F(Bd, AFileOfFourGiBForACdIsRefusedBeforeAnyDriveIsReserved) {
    start();
    sparseExport("iso/four.bin", 4 * gib);
    struct Case {
        std::vector<std::string> options;
        std::string reply;
    };
    const Case cases[] = {
        {{"setMedium CD-R"},
         "ERR iso/four.bin is 4 GiB or larger: it fits on no CD, choose a DVD or BD medium"},
        // No medium asked for is a CD-R to the queues.
        {{}, "ERR iso/four.bin is 4 GiB or larger: it fits on no CD, choose a DVD or BD medium"},
    };
    for (const Case& c : cases) {
        auto client = session({}, c.options);
        ASSERT_EQ(client->command("linkFile iso/four.bin iso/four.bin").final, "OK file linked");
        Reply r = client->command("burnSession");
        EXPECT_EQ(r.final, c.reply);
        EXPECT_FALSE(r.hasLine("HINT writer reserved"));
    }
    EXPECT_EQ(daemon->output().find("writer reserved - waiting"), std::string::npos);
}

namespace {

// The daemon in simulation mode with a BD writer beside the two drives, as the demo runs.
class BdSimulation : public DaemonFixture {
protected:
    void SetUp() override {
        sandbox.addBdWriter();
        sandbox.set("ejectOnReservation", "off");
    }
    Drives drives{sandbox.drives().dir()};
};

} // namespace

TEST_F(BdSimulation, ALaserOffWriteSaysNothingWasWritten) {
    start();
    drives.insertBlank("bd", "BD-R");
    for (bool laserOff : {true, false}) {
        SCOPED_TRACE(laserOff ? "laser off" : "laser on");
        drives.close("bd");
        LineClient client(sandbox.port(), LineClient::Entry::qvbp, std::chrono::seconds(120));
        ASSERT_EQ(client.command("user noID tester").final, "OK ");
        ASSERT_EQ(client.command("newSession").final, "OK ");
        for (const char* option : {"setMedium BD-R", "setRockRidge"}) {
            ASSERT_EQ(client.command(option).final, "OK ");
        }
        if (laserOff) {
            ASSERT_EQ(client.command("setLaserOff").final, "OK ");
        }
        client.sendRaw("putFile note.txt 6 644 0\nhello\n");
        ASSERT_EQ(client.readReply().final, "OK file stored");
        Reply r = client.command("burnSession");
        ASSERT_EQ(r.final, "OK cdrecord success");
        EXPECT_EQ(r.hasLine("INFO simulation: nothing was written"), laserOff);
        EXPECT_EQ(drives.status("bd")["sessions"], laserOff ? "0" : "1");
    }
}

TEST_F(BdSimulation, MetricsGiveEachDrivesMediaAndPlaceholdersMayPassFourGiB) {
    sandbox.set("maxMBytesPerSession", "100");
    start();
    std::string metrics = httpRequest(sandbox.port(), "GET /metrics HTTP/1.0\r\n\r\n").body;
    EXPECT_NE(metrics.find("medium=\"BD-R\"} 2\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("medium=\"DVD+R-DL\"} 2\n"), std::string::npos) << metrics;
    // The speed the CD writer reports, 52x.
    EXPECT_NE(metrics.find("name=\"QVBSIM CD-RW CW-5280 1.00\",medium=\"CD-R\"} 52\n"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("name=\"QVBSIM CD-RW CW-5280 1.00\",medium=\"BD-R\""),
              std::string::npos);

    // A placeholder of 5 GiB is a size like any other: here it is over the session's
    // limit, and refused before anything is written.
    LineClient client(sandbox.port());
    ASSERT_EQ(client.command("user noID tester").final, "OK ");
    ASSERT_EQ(client.command("newSession").final, "OK ");
    EXPECT_EQ(client.command("putDummy film.bin 5368709120 644 0 qvb1").final,
              "ERR session to big");
    EXPECT_EQ(client.command("putDummy small.bin 3000 644 0 qvb2").final, "OK dummy created");
    EXPECT_EQ(client.command("putDummy bad.bin 5x 644 0 qvb3").final, "ERR error in command");
}
