#pragma once

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "support/Sandbox.h"
#include "support/SavedEnvironment.h"
#include "support/Thrown.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

// The configuration of a sandbox loaded into this process, so that a test can run
// reloads and look at the writer list, the items and the error record directly. The
// drive tools are the emulator's (its drives found through QVBSIM_DIR) and the
// Debian ones.
class ReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("CONFIGDIR");
        setenv("QVBserverConfig", sandbox.configFile().c_str(), 1);
        useDrives(sandbox.drives().dir());
    }

    void TearDown() override { theLog.closeForTest(); }

    // The emulator directory whose drives the bus scan lists.
    void useDrives(const std::string& dir) { setenv("QVBSIM_DIR", dir.c_str(), 1); }

    // Builds the configuration from the sandbox's files, as the daemon's start does.
    void load() {
        sandbox.writeConfig();
        theLog.closeForTest();
        Config::load("");
        theLog.open(false);
    }

    // One reload; the configuration error it left ("" when none).
    std::string reload() {
        theConfig.reload();
        return errorText();
    }

    static std::string errorText() {
        String text, help;
        int level = 0;
        theConfig.getError(text, help, level);
        return text.cString();
    }
    static std::string errorHelp() {
        String text, help;
        int level = 0;
        theConfig.getError(text, help, level);
        return help.cString();
    }

    // An executable script that prints what a test needs.
    std::string script(const std::string& name, const std::string& body) const {
        std::string path = sandbox.path(name);
        writeFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }

    std::string log() const { return readFile(sandbox.logFile()); }

    Sandbox sandbox;

private:
    SavedEnvironment saved{"QVBserverConfig", "QVBSIM_DIR", "CONFIGDIR"};
};

template <typename F> std::string thrownBy(F f) {
    return thrownMessage(f, "(nothing thrown)");
}
