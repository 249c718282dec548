// DVD recording through the running daemon on emulated drives in hardware emulation:
// the media information, formatting, growisofs for a master copy, a data session and
// an image file, blanking, and growisofs's failures.
#include "HardwareDrives.h"
#include "support/LineClient.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Dvd : public HardwareDrives {
protected:
    // The command lines the daemon logged for a program (its arguments, one per line).
    int runsOf(const std::string& program) {
        std::string out = daemon->output();
        int n = 0;
        for (size_t at = out.find("Process: \"" + program); at != std::string::npos;
             at = out.find("Process: \"" + program, at + 1))
            n++;
        return n;
    }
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
