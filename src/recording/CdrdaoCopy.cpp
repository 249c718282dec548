// One copy of a master disc with cdrdao, on the fly from the reader to the writer.
#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Server.h"
#include "recording/Cdrdao.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <ctime>

void Server::run_cdrdaoCopy(HeldDrive& drive) {
    WriterStatus& writer = drive.status();
    // The number indexes both the status table and the configured drives, so it is checked before
    // either is read and before the writer is marked as writing.
    if (sourceReader < 0 || sourceReader >= theConfig.writerCount)
        throw new Exception("Internal error: Has no reader");
    WriterStatus& reader = writerStatus[sourceReader];
    writer.startTime = static_cast<int>(time(nullptr));
    writer.fifoPercent = 100;
    writer.percentDone = 0;
    writer.state = writerWriting;
    theLog.log(4, "Server::run_cdrdaoCopy");

    // Handing over the writer's medium lets a listing row for data track 1 set its dataFirstTrack.
    Cdrdao cdrdao(getToolPath("cdrdao").cString(), &writer.medium);
    cdrdao.addArg("copy");
    cdrdao.addArg("-n");
    cdrdao.addArg("--on-the-fly");
    cdrdao.addArgs(theConfig.getActiveValue("cdrdaoArgs").cString());
    // Either setting alone forces a simulation; a session cannot turn the laser on against the
    // configuration.
    if (options.laserOff || !theConfig.laser)
        cdrdao.addArg("--simulate");
    cdrdao.addArg("--speed");
    cdrdao.addArg("%d", options.speed > 0 ? options.speed : theConfig.getActiveInt("defaultSpeed"));
    cdrdao.addArg("-v");
    cdrdao.addArg("2");
    cdrdao.addArg("--source-device");
    cdrdao.addArg("%s", theConfig.writers[sourceReader].dev.cString());
    cdrdao.addArg("--device");
    cdrdao.addArg("%s", drive.entry().dev.cString());
    startLogged(cdrdao, false);

    bool toldTooLate = false;
    while (const char* line = nextWriteLine(drive, cdrdao, toldTooLate)) {
        sendInfo("CDRECORD", "%s", line);
        // Other lines leave the progress figures as they were, so they only go to the client.
        if (cdrdao.getLineKind() != 1)
            continue;
        int written = cdrdao.getWrittenMB();
        int total = cdrdao.getTotalMB();
        sendInfo("HINT", "Track 01: %d of %d", written, total);
        // Whole-number division rounds down: 699 of 700 MB gives 99. A total of 0 counts as 100,
        // which avoids dividing by zero.
        writer.percentDone = total != 0 ? written * 100 / total : 100;
        writer.fifoPercent = cdrdao.getBufferPercent();
        // The status pages show the copy on both drives.
        reader.percentDone = writer.percentDone.load();
    }
    // A failed copy must not be recorded as a success: say what cdrdao found wrong.
    int result = cdrdao.getResult();
    if (result != 0) {
        theLog.log(1, emptyString.append("result of cdrdao = ")->append(result));
        // The last "ERROR: " text is the more telling message. It goes through "%s" so that a
        // percent sign in it is not read as a format.
        if (!cdrdao.getLastError().isEmpty())
            throw new Exception("%s", cdrdao.getLastError().cString());
        throw new Exception("cdrdao failed");
    }
}
