/*
 * Runs the decoder as a filter: the last "-" reads standard input, "-f -" sends the raw samples to
 * standard output.
 */
#include "spool/OggToWAV.h"

#include "config/Config.h"

OggToWAV::OggToWAV(InputStream* in) : AudioToWAV(in) {
    String program = theConfig.getActiveValue("ogg123Path");
    auto decoder = std::make_unique<Process>(program.cString());
    for (const char* arg : {"-d", "raw", "-f", "-", "-q", "-"})
        decoder->addArg("%s", arg);
    startConverter(std::move(decoder));
}

OggToWAV::~OggToWAV() = default;
