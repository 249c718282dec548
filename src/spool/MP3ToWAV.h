#pragma once

#include "spool/AudioToWAV.h"

// Converts MP3 through mpg123 (`mpg123Path`), with the words of `mpg123Args` as its arguments.
// The constructor starts the decoder; it fails with the configuration accessor's message
// when the program item is missing, and like Process::start when the child cannot be made.
class MP3ToWAV : public AudioToWAV {
public:
    explicit MP3ToWAV(InputStream* input = nullptr);
    ~MP3ToWAV() override;
};
