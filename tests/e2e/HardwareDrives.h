#pragma once

#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/Drives.h"
#include "support/Sandbox.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// The daemon on three emulated drives (a CD writer "cd", a DVD writer "dvd" and a
// reader "reader") in hardware emulation, so that the raw devices are the emulator's
// discs: readcd, the media information and the verification then read them for real.
// The media go in before the jobs ask for them (no eject on reservation).
class HardwareDrives : public DaemonFixture {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "hardware emulation needs root";
        sandbox.addReader();
        sandbox.useHardwareEmulation();
        sandbox.set("ejectOnReservation", "off");
        sandbox.set("verify", "2");
    }

    // An ISO 9660 image (Rock Ridge, Joliet) of a directory `name` with a file of about
    // `kilobytes` and a short one.
    std::string makeImage(const std::string& name, int kilobytes) {
        std::string dir = sourceDirectory(name, kilobytes);
        std::string image = sandbox.path(name + ".iso");
        std::string out;
        int status = runProgram(
            {"/usr/bin/genisoimage", "-quiet", "-R", "-J", "-V", name, "-o", image, dir}, out);
        EXPECT_EQ(status, 0) << out;
        return image;
    }

    // A directory of files to record: `name`/docs/`name`.txt and `name`/readme.
    std::string sourceDirectory(const std::string& name, int kilobytes) {
        std::string dir = sandbox.path("source-" + name);
        std::filesystem::create_directories(dir + "/docs");
        std::string content;
        for (int i = 0; content.size() < static_cast<size_t>(kilobytes) * 1024; i++)
            content += name + " line " + std::to_string(i) + "\n";
        writeFile(dir + "/docs/" + name + ".txt", content);
        writeFile(dir + "/readme", "source " + name + "\n");
        return dir;
    }

    // `bytes` bytes of a drive's medium from byte `from`.
    std::string discBytes(const std::string& drive, size_t bytes, size_t from = 0) const {
        std::string all = readFile(sandbox.drives().device(drive));
        return from >= all.size() ? "" : all.substr(from, std::min(bytes, all.size() - from));
    }

    Drives drives{sandbox.drives().dir()};
};
