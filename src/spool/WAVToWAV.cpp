#include "spool/WAVToWAV.h"

#include "config/Config.h"

WAVToWAV::WAVToWAV(InputStream* in) : AudioToWAV(in) {
    String program = theConfig.getActiveValue("soxPath");
    auto decoder = std::make_unique<Process>(program.cString());
    // Current sox knows no "-w"; "-b 16" names the width, and the encoding is given
    // because 8-bit input would otherwise come out as unsigned samples.
    for (const char* arg : {"-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b", "16", "-e",
                            "signed-integer", "-c", "2", "-"})
        decoder->addArg("%s", arg);
    startConverter(std::move(decoder));
}

WAVToWAV::~WAVToWAV() = default;
