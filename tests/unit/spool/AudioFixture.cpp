/*
 * Starts one shared installation for the audio tests and makes their input files in its directory
 * with command-line encoders. A make function turns the given name into a path with path(), has
 * the tool write there through run(), and returns the path for the code under test. All names
 * share one directory, so a test that reuses a name replaces the earlier file.
 */
#include "AudioFixture.h"

#include "support/DaemonProcess.h"
#include "support/TestInstallation.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace audiotest {
namespace {

SharedInstallation& installation = SharedInstallation::add("qvbaudio", {}, [](TestInstallation& i) {
    i.start("logLevel = 4\ndebug = audioToWAV\n"
            "mpg123Path = /usr/bin/mpg123\nogg123Path = /usr/bin/ogg123\n"
            "soxPath = /usr/bin/sox\n");
});

} // namespace

const std::string& dir() {
    return installation->path();
}

std::string path(const std::string& name) {
    return installation->file(name);
}

void run(const std::vector<std::string>& argv) {
    std::string out;
    int status = runProgram(argv, out);
    // WEXITSTATUS has a meaning only after WIFEXITED, so a tool killed by a signal fails here too.
    // The ASSERT leaves only this function; the caller still returns its path.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << ": " << out;
}

std::string makeWAV(const std::string& name, int rate, int channels, double seconds,
                    const char* encoding, int bits) {
    std::string file = path(name);
    run({"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-e",
         encoding, "-b", std::to_string(bits), file, "synth", std::to_string(seconds), "sine",
         "440"});
    return file;
}

std::string makeMP3(const std::string& name, const std::string& wav,
                    const std::vector<std::string>& options) {
    std::string file = path(name);
    std::vector<std::string> argv = {"/usr/bin/lame", "--quiet"};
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
    // A length past the end of the source copies the whole file.
    writeFile(file, readFile(from).substr(0, length));
    return file;
}

} // namespace audiotest
