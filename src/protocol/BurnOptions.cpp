/*
 * Puts the recording options of a session back to their starting values; closing the disc, Joliet
 * and Rock Ridge start switched on under protocol version 1 and off under any other.
 */
#include "protocol/BurnOptions.h"

void BurnOptions::reset() {
    // Read, not reset: a new version must be stored before this call.
    bool firstProtocol = protocolVersion == 1;
    acceptKey.assign("");
    blankTOC = false;
    bootImage.assign("");
    burnOffline = false;
    closeCD = firstProtocol;
    copies = 1;
    DAO = false;
    DVDVideo = false;
    format = false;
    HFS = false;
    hideContents = false;
    Joliet = firstProtocol;
    laserOff = false;
    medium.assign("");
    overburn = false;
    rejectEmptyCD = false;
    rejectWithoutUserID = false;
    RockRidge = firstProtocol;
    speed = 0;
    verify = false;
    volumeID.assign("");
    writeProtectionKey.assign("");
    writer.assign("");
    projectFrom.assign("-");
    projectTo.assign("-");
    projectLabel.assign("-");
    projectContents.assign("-");
}
