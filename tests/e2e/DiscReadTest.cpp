// "readImage" answers success only for a disc read whole: a disc without a usable
// ISO 9660 volume, or a read that fails on the way, fails the command and leaves no
// part of a track behind for "getImage" to pass off as the disc.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/Drives.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class DiscRead : public DaemonFixture {
protected:
    void SetUp() override { sandbox.set("ejectOnReservation", "false"); }

    // An ISO 9660 image of about three MB of random bytes.
    std::string master() {
        std::string dir = sandbox.path("master");
        fs::create_directories(dir);
        std::mt19937 random(5);
        std::string data(3 << 20, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        writeFile(dir + "/random.bin", data);
        std::string image = sandbox.path("master.iso");
        std::string out;
        EXPECT_EQ(runProgram({"/usr/bin/genisoimage", "-quiet", "-R", "-o", image, dir}, out), 0)
            << out;
        return image;
    }

    // The image tracks of every session in the spool.
    std::vector<std::string> imageTracks() {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(sandbox.path("spool")))
            if (entry.path().extension() == ".iso" &&
                entry.path().filename().string().rfind("track", 0) == 0)
                found.push_back(entry.path());
        return found;
    }

    Drives drives{sandbox.drives().dir()};
};

// The primary volume descriptor of an image (sector 16) with bytes changed.
std::string patched(std::string image, size_t at, const std::string& bytes) {
    image.replace(16 * 2048 + at, bytes.size(), bytes);
    return image;
}

TEST_F(DiscRead, OnlyAWholeVolumeIsAnImage) {
    bool root = geteuid() == 0;
    std::string image = master();
    std::string bytes = readFile(image);
    struct Case {
        const char* name;
        bool hardware;
        std::string disc;
        int sessionMB;
        const char* reply;
    };
    const Case cases[] = {
        // Simulation mode reads the emulated disc as well (the cases in hardware
        // emulation come after it).
        {"simulation", false, bytes, 800, "OK readcd success"},
        {"hardware", true, bytes, 800, "OK readcd success"},
        {"no volume descriptor", true, std::string(64 * 2048, '\0'), 800,
         "ERR the disc holds no ISO 9660 volume"},
        {"a volume of 0xFFFFFFFF blocks", true, patched(bytes, 80, "\xff\xff\xff\xff"), 800,
         "ERR the ISO 9660 volume descriptor of the disc gives no usable size"},
        {"a block size of 0", true, patched(bytes, 128, std::string(2, '\0')), 800,
         "ERR the ISO 9660 volume descriptor of the disc gives no usable size"},
        // The read stops halfway.
        {"more than the session may hold", true, bytes, 1, "ERR session to big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.hardware && !root)
            continue;
        if (daemon)
            daemon->stop();
        fs::remove_all(sandbox.path("spool"));
        fs::create_directories(sandbox.path("spool"));
        sandbox.set("maxMBytesPerSession", std::to_string(c.sessionMB));
        if (c.hardware) {
            sandbox.useHardwareEmulation();
            std::string cd = sandbox.drives().device("cd");
            sandbox.set("devices", cd + "(" + cd + ")");
        }
        std::string disc = sandbox.path("disc.iso");
        writeFile(disc, c.disc);
        for (const char* d : {"cd", "dvd"})
            drives.insertImage(d, "CD-ROM", disc);
        start();
        LineClient client(sandbox.port(), LineClient::Entry::qvbp, std::chrono::seconds(60));
        ASSERT_TRUE(client.command("user noID tester").ok());
        ASSERT_TRUE(client.command("newSession").ok());
        Reply r = client.command("readImage");
        EXPECT_EQ(r.final, c.reply);
        std::vector<std::string> tracks = imageTracks();
        if (r.ok()) {
            ASSERT_EQ(tracks.size(), 1u);
            EXPECT_TRUE(readFile(tracks[0]) == bytes);
            continue;
        }
        EXPECT_TRUE(tracks.empty()) << tracks.front();
        EXPECT_EQ(client.command("getImage").final, "ERR the session holds no image track");
    }
}

} // namespace
