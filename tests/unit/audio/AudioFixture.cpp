/*
 * Gives the audio tests one temporary directory with a loaded configuration and an open log, and
 * makes sound files in it with external programs. The environment registers itself during static
 * initialization, and its SetUp creates the directory before the first test. Until then tempDir is
 * null, so dir, path and the makers may be called only while tests run.
 */
#include "AudioFixture.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "support/DaemonProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>

namespace audiotest {
namespace {

std::unique_ptr<TempDir> tempDir;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        tempDir = std::make_unique<TempDir>("qvbaudio");
        std::string logDir = tempDir->file("log");
        mkdir(logDir.c_str(), 0700);
        setenv("CONFIGDIR", tempDir->path().c_str(), 1);
        tempDir->write("config", "logDir = " + logDir +
                                     "\nlogLevel = 4\ndebug = audioToWAV\n"
                                     "mpg123Path = /usr/bin/mpg123\nogg123Path = /usr/bin/ogg123\n"
                                     "soxPath = /usr/bin/sox\n");
        // The log directory and the configuration file must be in place before the load, and the
        // log is opened after it so that the loaded settings apply.
        Config::load(tempDir->file("config").c_str());
        theLog.open(false);
    }
    void TearDown() override {
        // The log is closed while its directory still exists.
        theLog.closeForTest();
        tempDir.reset();
    }
};

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

} // namespace

const std::string& dir() {
    return tempDir->path();
}

std::string path(const std::string& name) {
    return tempDir->file(name);
}

void run(const std::vector<std::string>& argv) {
    std::string out;
    int status = runProgram(argv, out);
    // A fatal assertion leaves only this function. A maker that called it still returns its path
    // after a failure, with the test marked as failed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << ": " << out;
}

std::string makeWAV(const std::string& name, int rate, int channels, double seconds,
                    const char* encoding, int bits) {
    std::string file = path(name);
    // With -n sox reads no input; synth produces the sound, here a 440 Hz sine of the given
    // length. The format options stand before the file name and so describe the output.
    run({"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-e",
         encoding, "-b", std::to_string(bits), file, "synth", std::to_string(seconds), "sine",
         "440"});
    return file;
}

std::string makeMP3(const std::string& name, const std::string& wav,
                    const std::vector<std::string>& options) {
    std::string file = path(name);
    std::vector<std::string> argv = {"/usr/bin/lame", "--quiet"};
    // The options come before the input and output names, which lame expects in this order.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(wav);
    argv.push_back(file);
    run(argv);
    return file;
}

std::string makeOgg(const std::string& name, const std::string& wav) {
    std::string file = path(name);
    run({"/usr/bin/oggenc", "-Q", "-o", file, wav});
    return file;
}

std::string truncated(const std::string& name, const std::string& from, size_t length) {
    std::string file = path(name);
    // A length beyond the end of the source gives a complete copy, as substr stops at the end.
    writeFile(file, readFile(from).substr(0, length));
    return file;
}

std::string messageOf(::Exception* e) {
    std::unique_ptr<::Exception> guard(e);
    return e->getMessage().cString();
}

} // namespace audiotest
