#pragma once

#include "spool/AudioToWAV.h"

// Converts WAV of any rate, width or channel count through sox (`soxPath`), resampled to CD audio.
// The constructor starts the decoder; it fails with the configuration accessor's message
// when the program item is missing, and like Process::start when the child cannot be made.
class WAVToWAV : public AudioToWAV {
public:
    explicit WAVToWAV(InputStream* input = nullptr);
    ~WAVToWAV() override;
};
