/*
 * Supplies tests with a shared temporary installation, its log and a way to place scripts.
 */
#include "TestConfig.h"

#include "foundation/Log.h"
#include "support/TestInstallation.h"

#include <cstdio>
#include <sys/stat.h>

namespace processtest {
namespace {

// The callback reaches this reference again through rootGatePath(), so it may run only after the
// reference is bound.
SharedInstallation& installation =
    SharedInstallation::add("qvbprocess", {}, [](TestInstallation& i) {
        i.start("logLevel = 5\nrootGatePath = " + rootGatePath() + "\n");
    });

} // namespace

const std::string& dir() {
    return installation->path();
}
std::string logDir() {
    return installation->logDir();
}
std::string rootGatePath() {
    return dir() + "/QVBrootGate";
}

void configureLog(int level, const char* debug) {
    LogSettings settings;
    settings.level = level;
    settings.debug.assign(debug);
    settings.logDir.assign(logDir().c_str());
    theLog.configure(settings);
}

LogCapture::LogCapture() : offset(installation->logSize()) {}

std::string LogCapture::text() const {
    return installation->logSince(offset);
}

void writeScript(const std::string& path, const std::string& text) {
    std::string temporary = path + ".new";
    writeFile(temporary, text);
    // The mode is set before the rename, so the script is executable from the moment its final
    // name exists.
    chmod(temporary.c_str(), 0755);
    rename(temporary.c_str(), path.c_str());
}

} // namespace processtest
