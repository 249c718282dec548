// qvb read: the data disc in a drive of the server read with "readImage" and brought
// back with "getImage", on the emulated CD writer in hardware emulation, so that readcd
// really reads the emulator's disc.
#include "ClientFixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <random>

namespace {

namespace fs = std::filesystem;

class ClientRead : public ClientFixture {
protected:
    ClientRead() : local("qvbread") {}

    void SetUp() override {
        // The skip returns from SetUp at once, and the test body does not run either. The daemon
        // is not started here, so that a test can still change settings before its own start().
        if (geteuid() != 0)
            GTEST_SKIP() << "hardware emulation needs root";
        sandbox.useHardwareEmulation();
        cdWriterOnly();
    }

    // A master made by genisoimage from a small tree with a file of random bytes.
    std::string master() {
        std::string dir = local.file("tree");
        fs::create_directories(dir + "/docs");
        // The fixed seed gives the same bytes on each run. 3 << 20 is 3145728 bytes, so the image
        // is well above the 1 MB limit that the refusal test sets.
        std::mt19937 random(11);
        std::string data(3 << 20, '\0');
        for (char& c : data)
            c = static_cast<char>(random());
        writeFile(dir + "/docs/random.bin", data);
        writeFile(dir + "/readme", "the master\n");
        std::string image = local.file("master.iso");
        ProgramCall call;
        call.argv = {
            "/usr/bin/genisoimage", "-quiet", "-R", "-J", "-V", "MASTER", "-o", image, dir};
        ProgramResult made = runProgram(call);
        EXPECT_TRUE(made.ok()) << made.all();
        return image;
    }

    TempDir local;
};

TEST_F(ClientRead, TheDownloadedImageIsTheMaster) {
    start();
    std::string image = master();
    drives.insertImage("cd", "CD-ROM", image);
    std::string out = local.file("copy.iso");
    ProgramResult r = qvb({"--json", "read", "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.all();
    ASSERT_TRUE(fileExists(out));
    EXPECT_FALSE(fileExists(out + ".part"));
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes, not megabytes of binary
    // data.
    EXPECT_TRUE(readFile(out) == readFile(image))
        << fs::file_size(out) << " bytes, not " << fs::file_size(image);

    std::vector<std::string> phases;
    double downloadTotal = 0;
    for (const std::string& line : linesOf(r.out)) {
        // Each line of standard output has to be JSON by itself; anything else makes parse throw
        // and fails the test.
        nlohmann::json e = nlohmann::json::parse(line);
        if (e["event"] == "phase") {
            phases.push_back(e["phase"]);
            // An event without a total leaves 0 here, which the comparison with the image's size
            // then rejects.
            if (e["phase"] == "download")
                downloadTotal = e.value("total", 0.0);
        }
    }
    EXPECT_NE(std::find(phases.begin(), phases.end(), "reading"), phases.end()) << r.out;
    // back() on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), "download") << r.out;
    EXPECT_EQ(downloadTotal, static_cast<double>(fs::file_size(image))) << r.out;
    // The drive is free again.
    EXPECT_EQ(drives.status("cd")["tray"], "open");
}

TEST_F(ClientRead, ARefusedDownloadLeavesNoFile) {
    // Set before start(), so that the daemon comes up with the limit in its configuration.
    sandbox.set("transferLimitMB", "1");
    start();
    drives.insertImage("cd", "CD-ROM", master());
    std::string out = local.file("copy.iso");
    ProgramResult r = qvb({"--plain", "read", "-o", out});
    EXPECT_EQ(r.exitCode, 3) << r.all();
    // Comparing the whole list also checks that nothing else was written to standard error.
    EXPECT_EQ(linesOf(r.err),
              std::vector<std::string>{"qvb: the download failed: The transfer of image files is "
                                       "currently limited by the owner of the server to 1 MB!"})
        << r.all();
    EXPECT_FALSE(fileExists(out));
    // The partial name is checked too, since a download cut short could leave its data there and
    // not under the final name.
    EXPECT_FALSE(fileExists(out + ".part"));
}

} // namespace
