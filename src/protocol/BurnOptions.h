#pragma once

#include "foundation/String.h"

// The recording options of one command session, filled by the commands whose
// names begin with "set" and read by the recording jobs.
class BurnOptions {
public:
    BurnOptions() { reset(); }

    // Every field except protocolVersion and cdText back to its default; the
    // defaults that depend on the protocol follow the current protocolVersion.
    void reset();

    int protocolVersion = 1;
    String acceptKey;
    bool blankTOC = false;
    String bootImage;
    bool burnOffline = false;
    bool cdText = false;
    bool closeCD = true;
    int copies = 1;
    bool DAO = false;
    bool DVDVideo = false;
    bool format = false;
    bool HFS = false;
    bool hideContents = false;
    bool Joliet = true;
    bool laserOff = false;
    String medium;
    bool overburn = false;
    bool rejectEmptyCD = false;
    bool rejectWithoutUserID = false;
    bool RockRidge = true;
    int speed = 0;
    bool verify = false;
    String volumeID;
    String writeProtectionKey;
    String writer;
    String projectFrom;
    String projectTo;
    String projectLabel;
    String projectContents;
};
