#pragma once

#include "SectorDevice.h"

#include <cstdint>
#include <optional>

// Finds where sessions of an ISO 9660 disc start. The server passes no session address
// to the compare mode, so the last session is found here: a drive says it directly; a
// disc file is searched, after the end of each session, for the next session's primary
// volume descriptor.
class SessionLocator {
public:
    explicit SessionLocator(SectorDevice& disc) : device(disc) {}

    // Start of the last session; 0 when the disc holds no ISO 9660 session at all.
    uint32_t lastSessionStart();
    // The volume size in the descriptor of the session at `start`; empty without one.
    std::optional<uint32_t> volumeSize(uint32_t start);

private:
    std::optional<uint32_t> nextSessionFrom(uint64_t lba);
    bool isSessionDescriptor(const unsigned char* sector, uint64_t lba);

    SectorDevice& device;
};
