// The medium check of a recording job on emulated drives: a medium that cannot take
// the job (pressed, closed, too small) is refused before the image is made, with the
// same eject-and-ask as a medium of the wrong type, and a refused medium is ejected
// once however often the client gives the same answer for it.
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/Drives.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class MediumCheck : public DaemonFixture {
protected:
    void SetUp() override {
        sandbox.set("ejectOnReservation", "false");
        // Only the CD writer, named by its disc file.
        std::string cd = sandbox.drives().device("cd");
        sandbox.set("devices", cd + "(" + cd + ")");
    }

    // A client whose new session holds one file of `bytes` bytes.
    std::unique_ptr<LineClient>
    sessionWith(size_t bytes, const std::vector<std::string>& options,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        auto client =
            std::make_unique<LineClient>(sandbox.port(), LineClient::Entry::qvbp, timeout);
        // Protocol 5: the numbered lines name their drive.
        EXPECT_TRUE(client->command("setProtocol 5").ok());
        EXPECT_TRUE(client->command("user noID tester").ok());
        EXPECT_TRUE(client->command("newSession").ok());
        for (const std::string& o : options)
            EXPECT_TRUE(client->command(o).ok()) << o;
        client->sendRaw("putFile data.bin " + std::to_string(bytes) + " 644 1000\n" +
                        std::string(bytes, 'd'));
        EXPECT_EQ(client->readReply().final, "OK file stored");
        return client;
    }

    // An ISO 9660 image of one small file, with `preparer` in its preparer field.
    std::string image(const std::string& name, const std::string& preparer = "") {
        std::string dir = sandbox.path(name);
        fs::create_directories(dir);
        writeFile(dir + "/f", name);
        std::string path = sandbox.path(name + ".iso");
        std::vector<std::string> argv = {"/usr/bin/genisoimage", "-quiet", "-R", "-o", path};
        if (!preparer.empty()) {
            argv.push_back("-p");
            argv.push_back(preparer);
        }
        argv.push_back(dir);
        std::string out;
        EXPECT_EQ(runProgram(argv, out), 0) << out;
        return path;
    }

    // Lines up to the first that begins with `prefix`, within the client's time-out.
    static std::vector<std::string> readUntil(LineClient& client, const std::string& prefix) {
        std::vector<std::string> seen;
        for (std::string line; client.readLine(line);) {
            seen.push_back(line);
            if (line.rfind(prefix, 0) == 0)
                break;
        }
        return seen;
    }

    Drives drives{sandbox.drives().dir()};
};

TEST_F(MediumCheck, AMediumThatCannotTakeTheJobIsRefusedBeforeTheImage) {
    struct Case {
        const char* name;
        std::function<void()> insert;
        const char* type;     // the first 901 line
        const char* question; // the second
    };
    const Case cases[] = {
        {"a closed CD-R", [&] { drives.insertImage("cd", "CD-R", image("closed")); }, "CD-R",
         "an open medium expected, closed CD-R found -> eject"},
        {"a pressed CD-ROM", [&] { drives.insertImage("cd", "CD-ROM", image("pressed")); },
         "CD-ROM", "a recordable medium expected, pressed CD-ROM found -> eject"},
        // 600 blocks of 2048 bytes for a session of 2 MB.
        {"a CD-R too small", [&] { drives.insertBlank("cd", "CD-R", 600); }, "CD-R",
         "room for 2.0 MB expected, CD-R with 1.2 MB free found -> eject"},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.insert();
        std::string sessions = drives.status("cd")["sessions"];
        auto client = sessionWith(2 * 1048576 + 1000, {});
        client->sendRaw("burnSession\n");
        std::vector<std::string> seen = readUntil(*client, "901 W0 ");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), std::string("901 W0 ") + c.type);
        seen = readUntil(*client, "901 W0 ");
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), std::string("901 W0 ") + c.question);
        EXPECT_TRUE(waitFor([&] { return drives.status("cd")["tray"] == "open"; }));
        client->sendRaw("cancel\n");
        Reply r = client->readReply();
        EXPECT_EQ(r.final, "ERR reservation cancelled");
        seen.insert(seen.end(), r.lines.begin(), r.lines.end());
        for (const std::string& line : seen)
            EXPECT_NE(line, "HINT making image");
        EXPECT_EQ(drives.status("cd")["sessions"], sessions);
    }
}

// qvb answers every question about a key with the key it was given: answered again
// for the same disc, that must not take the disc in and throw it out again.
TEST_F(MediumCheck, TheSameAnswerForARefusedDiscEjectsItOnce) {
    if (geteuid() == 0) {
        sandbox.useHardwareEmulation();
        std::string cd = sandbox.drives().device("cd");
        sandbox.set("devices", cd + "(" + cd + ")");
    }
    drives.insertImage("cd", "CD-R", image("keyed", "Key: K1, QVBserver"), true);
    start();
    auto client = sessionWith(1000, {"setAcceptKey K2"}, std::chrono::seconds(8));
    client->sendRaw("burnSession multi\n");
    std::vector<std::string> seen = readUntil(*client, "905 ");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "905 W0 invalid user ID \"K1\" -> eject");
    EXPECT_TRUE(waitFor([&] { return drives.status("cd")["tray"] == "open"; }));
    // Answered as qvb does, again at every question: only the first one comes. (A
    // question would come within a pass of the medium wait; no line for eight
    // seconds means none came.)
    int questions = 1;
    client->sendRaw("setAcceptKey2 K2\n");
    for (std::string line; questions < 5 && client->readLine(line);) {
        if (line.rfind("905 ", 0) == 0) {
            questions++;
            client->sendRaw("setAcceptKey2 K2\n");
        }
    }
    EXPECT_EQ(questions, 1);
    // The disc came back in with the answer and stayed; the right key takes it.
    EXPECT_EQ(drives.status("cd")["tray"], "closed");
    client->sendRaw("setAcceptKey2 K1\n");
    EXPECT_EQ(client->readReply().final, "OK cdrecord success");
    EXPECT_EQ(drives.status("cd")["sessions"], "2");
}

} // namespace
