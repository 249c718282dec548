/*
 * Sets up a configuration and log directory for code that runs inside the test program, either for
 * one object's lifetime or shared by a whole Google Test run. The constructor points CONFIGDIR at
 * it, configure writes and loads the settings, and openLog opens the global log, which needs the
 * directory made before.
 */
#include "TestInstallation.h"

#include "config/Config.h"
#include "foundation/Log.h"

#include <cstdlib>
#include <sys/stat.h>
#include <utility>

TestInstallation::TestInstallation(const char* prefix,
                                   const std::vector<std::string>& subdirectories)
    : TempDir(prefix) {
    mkdir(logDir().c_str(), 0700);
    for (const std::string& sub : subdirectories)
        mkdir(file(sub).c_str(), 0700);
    setenv("CONFIGDIR", path().c_str(), 1);
}

TestInstallation::~TestInstallation() {
    // This runs before the TempDir base removes the directory, so the log is closed while its file
    // still exists.
    if (logOpened)
        theLog.closeForTest();
}

void TestInstallation::configure(const std::string& settings) {
    write("config", "logDir = " + logDir() + "\n" + settings);
    Config::load(configFile().c_str());
}

void TestInstallation::start(const std::string& settings) {
    configure(settings);
    openLog();
}

void TestInstallation::openLog() {
    theLog.open(false);
    logOpened = true;
}

size_t TestInstallation::logSize() const {
    return readFile(logFile()).size();
}

std::string TestInstallation::logSince(size_t offset) const {
    std::string all = readFile(logFile());
    // Take logSize() before an action and pass it here to get only what the action logged; a log
    // no longer than the offset gives an empty string.
    return all.size() > offset ? all.substr(offset) : std::string();
}

SharedInstallation::SharedInstallation(const char* p, std::vector<std::string> subs, Prepare f)
    : prefix(p), subdirectories(std::move(subs)), prepare(std::move(f)) {}

SharedInstallation& SharedInstallation::add(const char* prefix,
                                            std::vector<std::string> subdirectories,
                                            Prepare prepare) {
    // The test program owns its environments and deletes them at its end.
    auto* shared = new SharedInstallation(prefix, std::move(subdirectories), std::move(prepare));
    ::testing::AddGlobalTestEnvironment(shared);
    return *shared;
}

void SharedInstallation::SetUp() {
    // The directory is made when the test run starts, not at registration, and prepare then runs
    // once for all tests.
    installation = std::make_unique<TestInstallation>(prefix, subdirectories);
    prepare(*installation);
}

void SharedInstallation::TearDown() {
    installation.reset();
}
