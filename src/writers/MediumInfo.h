#pragma once

#include "foundation/String.h"

#include <atomic>
#include <mutex>

// Description of the medium in a drive, filled by the recording jobs. The numbers
// are read by the status pages while the drive's thread writes them, hence atomic;
// of the texts only the forwarded line crosses threads, under its own lock.
class MediumInfo {
public:
    MediumInfo() { reset(); }
    MediumInfo(const MediumInfo&) = delete;
    MediumInfo& operator=(const MediumInfo&) = delete;

    // Back to the start values: nothing known about the medium.
    void reset();

    std::atomic<int> blank{-1}; // -1 undetermined, 0 not blank, 1 blank
    std::atomic<int> blocksTotal{0};
    std::atomic<int> blocksCurrent{0};
    std::atomic<int> blocksRemaining{0};
    std::atomic<int> sectorSize{2048};
    std::atomic<int> imageSectors{0};
    std::atomic<int> singleSession{0};
    std::atomic<int> erasable{0};
    std::atomic<int> writtenExtents{0};
    std::atomic<int> dataFirstTrack{0}; // the master's track 1 is a data track
    std::atomic<int> multiSessionStart{-1};
    std::atomic<int> nextSession{-1};
    std::atomic<int> manufacturerIndex{-2};
    String mediumType{"CD-R"};
    String preparer{""};
    std::atomic<int> writeSpeed{1};
    // blocksTotal and the room in blocksRemaining are what the DVD/BD media
    // information told.
    std::atomic<bool> capacityFromTool{false};

    // A client line meant for this drive, handed over by the connection thread to
    // the thread that works with the drive (replaces an older one).
    void setForwardedLine(const char* text);
    // Takes the forwarded line and empties it; false when there is none.
    bool takeForwardedLine(String& text);

private:
    // Guards forwardedLine; taken with no other lock held.
    std::mutex forwardLock;
    String forwardedLine{""};
};
