// Whether an inserted medium may be used: its type against the one asked for, blank
// or written, and the user ID (key) that write protection put into the preparer field
// of a data session. A refused medium is ejected and the numbered line tells why.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/ServerPro.h"
#include "recording/Cdrecord.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {
String quoted(const char* text) {
    return String(emptyString.append("\"")->append(text)->append("\""));
}

// Whether the CD has no room for another session: cdrecord cannot find where the
// next one would start.
bool isClosed(HeldDrive& drive, Server& server) {
    Cdrecord msinfo(drive.index(), &drive.medium());
    std::unique_ptr<String> log(server.nextOutputLogName());
    msinfo.setOutputLog(log->cString());
    msinfo.addArg("-msinfo");
    msinfo.start(nullptr, false);
    try {
        while (msinfo.nextLine(0) != nullptr) {
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> owned(e);
        return e->getMessage().equals("can't read first writable address");
    }
    msinfo.getResult();
    return false;
}

std::string megabytes(long long bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}
} // namespace

bool Server::isMediumWritable(HeldDrive& drive) {
    MediumInfo& medium = drive.medium();
    // A DVD's or BD's media information decides for itself.
    if (!drive.writes || WriterEntry::growisofsMedium(medium.mediumType.cString()))
        return true;
    std::string type = medium.mediumType.cString();
    std::string why;
    if (medium.erasable.load() == -1 && medium.manufacturerIndex.load() == -2) {
        // Every recordable CD carries an ATIP; a pressed one has none.
        type = "CD-ROM";
        why = "a recordable medium expected, pressed CD-ROM found";
    } else if (isClosed(drive, *this)) {
        why = "an open medium expected, closed " + type + " found";
    } else if (drive.neededBytes > 0 && !options.overburn && medium.blocksTotal.load() > 0) {
        long long blockBytes = drive.blockBytes;
        long long needed = (drive.neededBytes + blockBytes - 1) / blockBytes;
        // Only what cannot fit whatever the image and the lead-out take is refused
        // here; cdrecord's own "may not fit" judges the rest.
        long long free = std::max(0LL, static_cast<long long>(medium.blocksRemaining.load()));
        if (needed > free)
            why = "room for " + megabytes(needed * blockBytes) + " MB expected, " + type +
                  " with " + megabytes(free * blockBytes) + " MB free found";
    }
    if (why.empty())
        return true;
    sendNumbered(901, new String(type.c_str()), 10, &drive);
    sendNumbered(901, new String((why + " -> eject").c_str()), 5, &drive);
    return false;
}

bool Server::isMediumOK(HeldDrive& drive) {
    theLog.log(5, "Server::isMediumOK()");
    if (!mediumRules().rejectWithoutUserID)
        return true;
    try {
        readTOC(drive);
    } catch (Exception* e) {
        delete e;
    }
    if (drive.medium().blank.load() == 1)
        return true;
    theLog.log(5, "not empty -> eject");
    sendInfo("HINT", "not empty -> eject");
    return false;
}

bool ServerPro::isMediumOK(HeldDrive& drive) {
    MediumInfo& medium = drive.medium();
    // A DVD's type and blank flag come from its media information, which names DVDs
    // only. A CD tells from its ATIP whether it is erasable; the reset left every CD a
    // CD-R, so "setMedium CD-RW" refused them all.
    if (theConfig.getActiveBoolean("DVDSupport"))
        run_DVDplusRW_mediainfo(drive);
    if (!WriterEntry::growisofsMedium(medium.mediumType.cString())) {
        // Figures of a medium checked before must not pass for this one's: a pressed
        // disc has no ATIP to overwrite them.
        medium.erasable = -1;
        medium.manufacturerIndex = -2;
        medium.blocksTotal = 0;
        medium.blocksCurrent = 0;
        medium.blocksRemaining = 0;
        try {
            readATIP(drive);
        } catch (Exception* e) {
            delete e;
        }
        medium.mediumType.assign(medium.erasable.load() == 1 ? "CD-RW" : "CD-R");
    }
    MediumRules rules = mediumRules();
    if (!rules.medium.isEmpty() && !rules.medium.equals(medium.mediumType)) {
        sendNumbered(901, new String(medium.mediumType), 10, &drive);
        sendNumbered(901,
                     new String(emptyString.append(&rules.medium)
                                    ->append(" expected, ")
                                    ->append(&medium.mediumType)
                                    ->append(" found -> eject")),
                     5, &drive);
        return false;
    }
    if (!theConfig.getActiveBoolean("writeProtection"))
        return Server::isMediumOK(drive);

    theLog.log(5, "ServerPro::isMediumOK()");
    sendInfo("HINT", "Medium detected. Reading TOC...");
    readTOC(drive);
    if (medium.blank.load() == 1) {
        theLog.log(5, "medium is blank");
        if (!rules.rejectEmptyCD)
            return true;
        sendNumbered(902, new String("medium is blank -> eject"), 5, &drive);
        return false;
    }
    theLog.log(5, "Medium not empty. Reading user ID...");
    sendInfo("HINT", "Medium not empty. Reading user ID...");
    readISOHeader(drive);

    std::string preparer = medium.preparer.cString();
    if (strncasecmp(preparer.c_str(), "Key: ", 5) != 0) {
        theLog.log(5, "medium has no user ID");
        if (!rules.rejectWithoutUserID)
            return true;
        sendNumbered(904, new String("no user ID -> eject"), 5, &drive);
        return false;
    }
    std::string key;
    size_t colon = preparer.find(": ");
    size_t comma = preparer.find(", ");
    if (colon != std::string::npos && comma != std::string::npos && comma > colon + 2) {
        key = preparer.substr(colon + 2, comma - colon - 2);
        sendNumbered(903, new String(key.c_str()), 10, &drive);
    }
    String shownKey = quoted(key.c_str());
    theLog.log(5, emptyString.append("medium has user ID ")->append(&shownKey));
    if (strcasecmp(key.c_str(), rules.acceptKey.cString()) == 0)
        return true;
    String shownAccepted = quoted(rules.acceptKey.cString());
    theLog.log(
        5,
        emptyString.append("user ID ")->append(&shownKey)->append(" != ")->append(&shownAccepted));
    sendNumbered(
        905,
        new String(emptyString.append("invalid user ID ")->append(&shownKey)->append(" -> eject")),
        5, &drive);
    return false;
}
