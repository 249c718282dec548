#pragma once

#include <stdexcept>
#include <string>

// A failure that ends the whole run; its text becomes the program's last line.
class VerifyError : public std::runtime_error {
public:
    explicit VerifyError(const std::string& text) : std::runtime_error(text) {}
};

// The device holds no disc (missing node, empty drive, nothing written).
class NoMediumError : public VerifyError {
public:
    explicit NoMediumError(const std::string& device) : VerifyError(device + ": No medium found") {}
};

// The server or a signal asked us to stop.
class CancelledError : public VerifyError {
public:
    CancelledError() : VerifyError("cancelled") {}
};
