#pragma once

#include "support/Thrown.h"

#include <string>
#include <vector>

// What every audio test runs with: a temporary directory holding a configuration whose
// decoder paths are the Debian tools and whose log goes to the directory's "log".
namespace audiotest {

const std::string& dir();
std::string path(const std::string& name);

// Runs a tool (full path first) to its end; fails the test unless it exits with 0.
void run(const std::vector<std::string>& argv);
// A 16-bit sine WAV made with sox.
std::string makeWAV(const std::string& name, int rate, int channels, double seconds,
                    const char* encoding = "signed-integer", int bits = 16);
// An MP3 made from a WAV with lame, and an Ogg Vorbis made with oggenc.
std::string makeMP3(const std::string& name, const std::string& wav,
                    const std::vector<std::string>& options = {});
std::string makeOgg(const std::string& name, const std::string& wav);
// The first `length` bytes of a file written to a new file.
std::string truncated(const std::string& name, const std::string& from, size_t length);

// The message of a caught exception; deletes it.
using ::messageOf;

} // namespace audiotest
