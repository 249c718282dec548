/*
 * Puts a medium description back to its unknown state and passes a client line between threads
 * through one locked slot, in which an empty text means no line.
 */
#include "writers/MediumInfo.h"

void MediumInfo::reset() {
    blank = -1;
    blocksTotal = 0;
    blocksCurrent = 0;
    blocksRemaining = 0;
    sectorSize = 2048;
    imageSectors = 0;
    singleSession = 0;
    erasable = 0;
    writtenExtents = 0;
    dataFirstTrack = 0;
    multiSessionStart = -1;
    nextSession = -1;
    manufacturerIndex = -2;
    mediumType.assign("CD-R");
    preparer.assign("");
    writeSpeed = 1;
    capacityFromTool = false;
    std::lock_guard<std::mutex> guard(forwardLock);
    forwardedLine.assign("");
}

void MediumInfo::setForwardedLine(const char* text) {
    std::lock_guard<std::mutex> guard(forwardLock);
    forwardedLine.assign(text);
}

bool MediumInfo::takeForwardedLine(String& text) {
    std::lock_guard<std::mutex> guard(forwardLock);
    if (forwardedLine.isEmpty())
        return false;
    text.assign(forwardedLine);
    // Emptied under the same lock as the copy, so a newer line cannot be wiped unread.
    forwardedLine.assign("");
    return true;
}
