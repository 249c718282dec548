/*
 * Sets up one temporary directory with a configuration and a server log before the first test and
 * removes it after the last. The path functions derive from that directory, so they can be called
 * only between the environment's SetUp and TearDown.
 */
#include "TestConfig.h"

#include "config/Config.h"
#include "foundation/Log.h"
#include "support/TempDir.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace processtest {
namespace {

std::unique_ptr<TempDir> tempDir;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        tempDir = std::make_unique<TempDir>("qvbprocess");
        mkdir(logDir().c_str(), 0700);
        setenv("CONFIGDIR", tempDir->path().c_str(), 1);
        tempDir->write("config", "logDir = " + logDir() +
                                     "\nlogLevel = 5\nrootGatePath = " + rootGatePath() + "\n");
        // The configuration is loaded before the log is opened, because it names the log
        // directory, which already exists by then.
        Config::load(tempDir->file("config").c_str());
        theLog.open(false);
    }
    void TearDown() override {
        // The log file is closed before its directory disappears.
        theLog.closeForTest();
        tempDir.reset();
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

const std::string& dir() {
    return tempDir->path();
}
std::string logDir() {
    return dir() + "/log";
}
std::string rootGatePath() {
    return dir() + "/QVBrootGate";
}

LogCapture::LogCapture() : offset(readFile(logDir() + "/log").size()) {}

std::string LogCapture::text() const {
    std::string all = readFile(logDir() + "/log");
    // A log shorter than the remembered offset gives an empty text, where substr would throw.
    return all.size() > offset ? all.substr(offset) : std::string();
}

void writeScript(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    writeFile(temporary, text);
    chmod(temporary.c_str(), 0755);
    rename(temporary.c_str(), path.c_str());
}

} // namespace processtest
