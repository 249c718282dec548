// The drive operations every job shares: tray, the no-disc test, ATIP, TOC, the
// multi-session numbers and the preparer text of the last session. Each acts on the
// drive the job hands it.
#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Server.h"
#include "protocol/ServerPro.h"
#include "recording/Cdrecord.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {
// The TOC lines of the held writer: the blank flag, the BURN-Free flag and, when
// `lastTrackStart` is set, the start address of the last numbered track.
int readTocLines(Server& server, HeldDrive& drive, bool lastTrackStart) {
    WriterStatus& w = drive.status();
    Cdrecord cdrecord(drive.index(), &w.medium);
    std::unique_ptr<String> log(server.nextOutputLogName());
    cdrecord.setOutputLog(log->cString());
    cdrecord.addArg("-toc");
    cdrecord.start(nullptr, false);
    int blank = 1;
    while (const char* line = cdrecord.nextLine(0)) {
        if (strncmp(line, "track:", 6) == 0) {
            blank = 0;
            int track = 0;
            int lba = 0;
            if (lastTrackStart && sscanf(line, "track: %d lba: %d", &track, &lba) == 2)
                w.medium.multiSessionStart = lba;
        } else if (strncmp(line, "Driver flags", 12) == 0) {
            w.burnFree = strstr(line + 1, "BURNFREE") != nullptr ? 1 : 0;
        }
    }
    cdrecord.getResult();
    // A library based tool states the disc's status: an appendable disc of it may list
    // no track (a grown file system on an overwritable medium).
    int status = cdrecord.getDiscStatus();
    if (status == Cdrecord::discBlank)
        blank = 1;
    else if (status == Cdrecord::discAppendable || status == Cdrecord::discFull)
        blank = 0;
    // Sessions grown on an overwritable medium list no track: the file system at the
    // start of the medium is the last session's.
    if (lastTrackStart && blank == 0 && w.medium.multiSessionStart.load() < 0)
        w.medium.multiSessionStart = 0;
    return blank;
}

// For a tool that traces no SCSI commands: whether a medium is in the drive, from the
// disc status its "-atip" states. 1 present, 0 none, -1 it does not say.
int mediumStated(int d) {
    Cdrecord atip(d, nullptr);
    atip.addArg("-atip");
    atip.execute();
    int status = atip.getDiscStatus();
    if (status == -1)
        return -1;
    return status == Cdrecord::discEmpty ? 0 : 1;
}
} // namespace

void Server::ejectWhenDone(HeldDrive& drive) {
    try {
        if (theConfig.getActiveBoolean("ejectOnDone") && noDisc(drive, 0) == 0)
            ejectMedium(drive);
    } catch (Exception* e) {
        delete e;
    }
}

void Server::ejectMedium(HeldDrive& drive) {
    int d = drive.index();
    bool openAndEmpty = false;
    try {
        Cdrecord inquiry(d, nullptr);
        inquiry.addArg("-inq");
        inquiry.addArg("-V");
        inquiry.execute();
        openAndEmpty = inquiry.trayOpenEmpty();
    } catch (Exception* e) {
        delete e;
    }
    if (openAndEmpty)
        return;
    Cdrecord eject(d, nullptr);
    eject.addArg("-eject");
    eject.execute();
}

void Server::loadMedium(HeldDrive& drive) {
    Cdrecord load(drive.index(), nullptr);
    load.addArg("-load");
    load.execute();
}

int Server::noDisc(HeldDrive& drive, int allowEject) {
    int d = drive.index();
    for (int pass = 0; pass < 20; pass++) {
        Cdrecord inquiry(d, nullptr);
        inquiry.addArg("-inq");
        inquiry.addArg("-V");
        int result = inquiry.execute();
        theLog.logCategory("Server::noDisc()", "1 %d", result);
        if (result == 0 && inquiry.testUnitReadyPassed())
            return 0;
        if (result == 0 && !inquiry.commandsTraced()) {
            // No command trace to read: the tool's own word on the medium decides.
            int present = mediumStated(d);
            theLog.logCategory("Server::noDisc()", "6 %d", present);
            if (present == 1)
                return 0;
            if (present == 0 && pass == 0) {
                sleep(1);
                continue;
            }
            if (present == 0 && allowEject != 0) {
                try {
                    ejectMedium(drive);
                } catch (Exception* e) {
                    delete e;
                }
            }
            return 1;
        }
        theLog.logCategory("Server::noDisc()", "%s", "2");
        if (inquiry.mediumNotPresent() && inquiry.trayClosed()) {
            if (pass == 0) {
                // A tray that has just been closed may not have pulled the medium in yet.
                theLog.logCategory("Server::noDisc()", "%s", "5");
                sleep(1);
                continue;
            }
            if (allowEject != 0) {
                // Open the empty drive so that the user can put the medium in.
                try {
                    ejectMedium(drive);
                } catch (Exception* e) {
                    delete e;
                }
            }
        }
        theLog.logCategory("Server::noDisc()", "%s", "3");
        if (!inquiry.becomingReady())
            return 1;
        theLog.logCategory("Server::noDisc()", "%s", "4");
        sleep(2);
    }
    return 1;
}

void Server::readATIP(HeldDrive& drive) {
    theLog.log(5, "Server::readATIP()");
    Cdrecord atip(drive.index(), &drive.medium());
    std::unique_ptr<String> log(nextOutputLogName());
    atip.setOutputLog(log->cString());
    atip.addArg("-atip");
    atip.execute();
}

void Server::readTOC(HeldDrive& drive) {
    theLog.log(5, "Server::readTOC() start");
    int blank = readTocLines(*this, drive, false);
    drive.medium().blank = blank;
    theLog.log(5, emptyString.append("Server::readTOC() isBlank = ")->append(blank));
}

void ServerPro::readTOC(HeldDrive& drive) {
    theLog.log(5, "ServerPro::readTOC() start");
    MediumInfo& medium = drive.medium();
    medium.multiSessionStart = -1;
    int blank = readTocLines(*this, drive, true);
    // The blank flag of a DVD comes from its media information.
    if (!WriterEntry::growisofsMedium(medium.mediumType.cString()))
        medium.blank = blank;
    theLog.log(5, emptyString.append("ServerPro::readTOC() isBlank = ")
                      ->append(medium.blank.load() == 1 ? 1 : 0));
}

void Server::readMultiSessionInfo(HeldDrive& drive) {
    MediumInfo& medium = drive.medium();
    int start = 0;
    int next = 0;
    bool found = false;
    std::string reason;
    {
        Cdrecord msinfo(drive.index(), &medium);
        std::unique_ptr<String> log(nextOutputLogName());
        msinfo.setOutputLog(log->cString());
        msinfo.addArg("-msinfo");
        msinfo.start(nullptr, false);
        // Banners and warnings may come first: the numbers are the line made of them.
        while (const char* line = msinfo.nextLine(0)) {
            if (!found)
                found = Cdrecord::msinfoLine(line, start, next);
        }
        msinfo.getResult();
        reason = msinfo.toolReason();
    }
    if (!found && medium.blank.load() == -1) {
        // Nothing tells yet whether the disc holds sessions: its TOC does.
        readTOC(drive);
    }
    if (!found && medium.blank.load() == 0) {
        // A new session written without the old one would hide it: no image is made.
        throw new Exception("Cannot read the multi-session info of the disc%s%s",
                            reason.empty() ? "" : ": ", reason.c_str());
    }
    if (!found) {
        // A blank disc has no session to continue.
        start = 0;
        next = 0;
    } else if (start > next) {
        throw new Exception("invalid session offset");
    }
    medium.multiSessionStart = start;
    medium.nextSession = next;
    sendInfo("HINT", "msinfo %d %d", start * 2, next * 2);
}

void Server::readISOHeader(HeldDrive& drive) {
    theLog.log(5, "Server::readISOHeader() start");
    MediumInfo& medium = drive.medium();
    Process verify(getToolPath("verify").cString());
    std::unique_ptr<String> log(nextOutputLogName());
    verify.setOutputLog(log->cString());
    verify.addArg("-readISOHeader");
    verify.addArg("%d", medium.multiSessionStart.load());
    verify.addArgString(new String(drive.entry().rawDevice));
    verify.logCommandLine();
    verify.start(nullptr, false);
    static const char prefix[] = "preparer ID = ";
    while (const char* line = verify.nextLine(0)) {
        if (strncmp(line, prefix, sizeof prefix - 1) == 0)
            medium.preparer.assign(line + sizeof prefix - 1);
    }
    verify.getResult();
    theLog.log(5, "Server::readISOHeader() end");
}
