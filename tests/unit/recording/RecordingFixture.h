#pragma once

#include "config/Config.h"
#include "foundation/Log.h"
#include "protocol/ServerInit.h"
#include "support/Sandbox.h"
#include "support/SavedEnvironment.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>

// `n` pseudo-random bytes, the same for the same seed.
inline std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string data(n, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

// A sandbox installation loaded into this process and reloaded, so that device
// discovery has found its two emulated drives ("cd" and "dvd"): the recording code
// runs here against the emulator's tools and the Debian ones.
class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("CONFIGDIR");
        setenv("QVBserverConfig", sandbox.configFile().c_str(), 1);
        setenv("QVBSIM_DIR", sandbox.drives().dir().c_str(), 1);
        setenv("QVBSIM_RATE", "0", 1);
        // Listed by their disc files, so that the raw device of each is its medium.
        std::string cd = sandbox.drives().device("cd");
        std::string dvd = sandbox.drives().device("dvd");
        sandbox.set("devices", cd + "(" + cd + ") " + dvd + "(" + dvd + ")");
        configure();
        load();
    }

    void TearDown() override { theLog.closeForTest(); }

    // Settings a test wants before the configuration is loaded.
    virtual void configure() {}

    void load() {
        sandbox.writeConfig();
        theLog.closeForTest();
        Config::load("");
        theLog.open(false);
        theConfig.reload();
        initialiseServer();
        String text, help;
        int level = 0;
        theConfig.getError(text, help, level);
        ASSERT_LT(level, Config::errorLevelPending) << text.cString();
    }

    // The writer-list index of an emulated drive, found by its raw device.
    int writerIndex(const std::string& drive) const {
        std::string device = sandbox.drives().device(drive);
        for (int i = 0; i < theConfig.writerCount; i++)
            if (device == theConfig.writers[i].rawDevice.cString())
                return i;
        return -1;
    }

    std::string log() const { return readFile(sandbox.logFile()); }

    Sandbox sandbox;
    // The sandbox's drives, for inserting, ejecting and faults.
    Drives drives{sandbox.drives().dir()};

private:
    SavedEnvironment saved{"QVBserverConfig", "QVBSIM_DIR", "CONFIGDIR", "QVBSIM_RATE"};
};
