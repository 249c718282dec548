/*
 * Builds the decoder process from two configuration items and passes it to startConverter(), which
 * takes ownership and starts it.
 */
#include "spool/MP3ToWAV.h"

#include "config/Config.h"

MP3ToWAV::MP3ToWAV(InputStream* in) : AudioToWAV(in) {
    String program = theConfig.getActiveValue("mpg123Path");
    String args = theConfig.getActiveValue("mpg123Args");
    auto decoder = std::make_unique<Process>(program.cString());
    decoder->addArgs(args.cString());
    startConverter(std::move(decoder));
}

MP3ToWAV::~MP3ToWAV() = default;
