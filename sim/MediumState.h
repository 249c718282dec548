#pragma once

#include <map>
#include <string>
#include <vector>

// One track on the medium. Data tracks count 2048-byte sectors at start * 2048 of
// `disc`; audio tracks count 2352-byte frames at start * 2352.
struct Track {
    int session = 1;
    long long start = 0;
    long long length = 0;
    bool audio = false;
};

struct Session {
    int number = 0;
    long long start = 0;
    long long end = 0; // one past the last sector
};

// What the drive's `state` file holds: tray, medium and the pending fault.
struct MediumState {
    bool trayOpen = false;
    // CD-R CD-RW CD-ROM DVD-R DVD-RW DVD+R DVD+RW DVD-ROM DVD+R-DL DVD-R-DL DVD-RAM BD-R
    // BD-RE BD-ROM
    std::string medium = "none";
    std::string status = "blank"; // blank, appendable or closed
    bool erasable = false;
    long long capacity = 0; // blocks
    int manufacturer = 0;
    bool formatted = false; // DVD+RW formatted, DVD-RW in restricted overwrite mode
    std::vector<Track> tracks;
    // CD-TEXT written with "-text -useinfo": "album.title", "album.performer", and
    // "N.title", "N.performer" for track N of the disc.
    std::map<std::string, std::string> cdText;
    std::string fault = "none";
    int faultCount = 0;

    bool hasMedium() const { return medium != "none"; }
    // DVDs and BDs: the media of the DVD tools, which cdrecord does not write.
    bool isDvd() const { return medium.compare(0, 3, "DVD") == 0 || isBd(); }
    bool isBd() const { return medium.compare(0, 2, "BD") == 0; }
    bool isCd() const { return medium.compare(0, 2, "CD") == 0; }
    bool isRom() const { return medium == "CD-ROM" || medium == "DVD-ROM" || medium == "BD-ROM"; }
    // A medium rewritten in place rather than appended in sessions.
    bool overwritable() const {
        return medium == "DVD+RW" || medium == "DVD-RAM" || medium == "BD-RE" ||
               (medium == "DVD-RW" && formatted);
    }

    std::vector<Session> sessions() const;
    int lastSession() const;
    // End of the last track, in sectors (frames for audio).
    long long dataEnd() const;
    long long lastSessionStart() const;
    // Where the next session starts: after the lead-out and the next lead-in on CDs.
    long long nextWritable() const;
    long long usedBlocks() const;

    // Default capacity, erasability and manufacturer of a fresh medium of `type`.
    static bool knownType(const std::string& type);
    static MediumState fresh(const std::string& type);

    std::string serialize() const;
    // False when a line cannot be understood; `problem` names it.
    bool parse(const std::string& text, std::string& problem);
};
