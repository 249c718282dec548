#pragma once

#include "Drive.h"

#include <map>
#include <string>
#include <vector>

// State changes the tools and the control verbs make, each one locked read-modify-write.
namespace driveops {

// Opening the device for data closes an open tray, as the kernel does for a drive
// with a motorised tray; returns the state after that.
MediumState loadForData(const Drive& drive);
void setTray(const Drive& drive, bool open);
// Puts a new medium in (closing the tray); `disc` gets `content` or becomes empty. With
// `audio` the content is one audio track of 2352-byte frames, else one data track.
bool insert(const Drive& drive, const MediumState& medium, const std::string& imageFile,
            std::string& problem, bool audio = false);
// Opens the tray and takes the medium out; `disc` becomes empty.
void remove(const Drive& drive);
// Appends the tracks as one new session; closes the disc unless `appendable`. `cdText`
// (keys as in MediumState) is added to the disc's CD-TEXT.
void addSession(const Drive& drive, const std::vector<Track>& tracks, bool appendable,
                const std::map<std::string, std::string>& cdText = {});
// A write that died halfway leaves a spoiled, closed disc with what it wrote.
void spoil(const Drive& drive, const Track& partial);
void truncateDisc(const Drive& drive, long long bytes);

} // namespace driveops
