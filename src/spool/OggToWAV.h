#pragma once

#include "spool/AudioToWAV.h"

// Converts Ogg Vorbis through ogg123 (`ogg123Path`), writing raw samples to its standard output.
// The constructor starts the decoder; it fails with the configuration accessor's message
// when the program item is missing, and like Process::start when the child cannot be made.
class OggToWAV : public AudioToWAV {
public:
    explicit OggToWAV(InputStream* input = nullptr);
    ~OggToWAV() override;
};
