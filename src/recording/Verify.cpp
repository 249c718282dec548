// Verification of a written disc against its source with the verification program,
// and the first-sector read that wakes a drive after its tray was reloaded.
#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "protocol/Server.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int readcdSilenceSeconds = 120;
// A verifier that finds no medium is run this often, this many seconds apart.
constexpr int verifyAttempts = 3;
constexpr int verifyRetrySeconds = 2;

bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The CD read speed setting of the drive.
int readSpeed(int writer) {
    std::string item = std::string(theConfig.writers[writer].identity.cString()) + ".CD";
    return theConfig.getActiveInt(item.c_str());
}

// A directory only this server may enter, removed with its one file when the object goes:
// the sectors read must not land in a path that others can predict or replace.
class ScratchDirectory {
public:
    ScratchDirectory() {
        char pattern[] = "/tmp/QVBreadcd-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw new Exception("readcd failed");
        dir = pattern;
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory() {
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
    const std::string& path(const std::string& name) {
        file = dir + "/" + name;
        return file;
    }

private:
    std::string dir;
    std::string file;
};

} // namespace

void Server::readFirstSectors(HeldDrive& drive) {
    if (theConfig.getActiveBoolean("simulation"))
        return;
    int w = drive.index();
    theLog.log(2, "Server::run_readcd");
    ScratchDirectory scratch;
    Process readcd(getToolPath("readcd").cString());
    readcd.addArgString(new String(emptyString.append("dev=")->append(&theConfig.writers[w].dev)));
    readcd.addArg("speed=%d", readSpeed(w));
    readcd.addArg("sectors=0-1");
    readcd.addArgString(
        new String(("f=" + scratch.path("CD-" + std::to_string(w) + "-S0")).c_str()));
    startLogged(readcd, false);
    while (readcd.nextLine(readcdSilenceSeconds) != nullptr) {
    }
    if (readcd.getResult() != 0)
        throw new Exception("readcd failed");
}

// The disc in the drive is back and ready after the reload; a tray that did not
// take it in (a slot-loading or laptop drive) is given one more load. Waiting while the
// drive spins up is the no-disc test's own, bounded by its passes.
void Server::awaitVerifiableMedium(HeldDrive& drive) {
    if (noDisc(drive, 0) == 0)
        return;
    try {
        loadMedium(drive);
    } catch (Exception* e) {
        delete e;
    }
    if (noDisc(drive, 0) != 0)
        throw new Exception("cannot verify: the disc did not come back into the drive");
}

void Server::verify(HeldDrive& drive) {
    theLog.log(3, "Server::verify()");
    if (options.laserOff || !theConfig.laser)
        return;
    // A copy of a master is compared with the master in the reader, whatever the
    // connection's session holds. Of a session only data is compared: a directory or
    // an image file.
    std::string source;
    bool directory = false;
    if (sourceReader >= 0 && sourceReader < theConfig.writerCount) {
        source = theConfig.writers[sourceReader].rawDevice.cString();
    } else {
        std::vector<String> items = sessionItemPaths();
        if (items.empty())
            return;
        source = items.front().cString();
        directory = isDirectory(source.c_str());
        if (!directory && source.find(".iso") == std::string::npos)
            return;
    }

    int w = drive.index();
    WriterStatus& writer = drive.status();
    MediumInfo& medium = writer.medium;
    writer.percentDone = 0;
    writer.state = writerVerifying;
    sendInfo("HINT", "verifying");

    // The drive must read the new disc afresh, not what it cached while writing;
    // growisofs may have reloaded the tray already.
    if (drive.trayReloaded) {
        drive.trayReloaded = false;
    } else {
        try {
            ejectMedium(drive);
        } catch (Exception* e) {
            delete e;
        }
        loadMedium(drive);
    }

    // A verification that could not read the disc has not verified it: "No medium
    // found" is tried again while the drive may still be getting ready, then it is the
    // job's failure. So is a cancel: the disc was written but nobody knows whether
    // it is right.
    for (int attempt = 1;; attempt++) {
        awaitVerifiableMedium(drive);
        try {
            readFirstSectors(drive);
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            theLog.log(2, emptyString.append("run_readcd(): ")->append(&e->getMessage()));
        }

        Process verifier(getToolPath("verify").cString());
        int speed = readSpeed(w);
        if (speed > 0)
            verifier.addArg("maxSpeed=%d", speed);
        verifier.addArgString(new String(source.c_str()));
        verifier.addArgString(new String(theConfig.writers[w].rawDevice));
        startLogged(verifier, false);

        std::string last;
        int errors = 0;
        bool cancelled = false;
        while (const char* line = verifier.nextLine(0)) {
            if (*line != '\0')
                sendInfo("QVBverify", "%s", line);
            int megabytes = 0;
            int blocks = 0;
            if (sscanf(line, "%d MB, %d", &megabytes, &blocks) == 2) {
                long long current = medium.blocksCurrent;
                long long remaining = medium.blocksRemaining;
                long long sizeKB =
                    current > remaining ? (current - remaining) * (medium.sectorSize / 512) / 2 : 0;
                if (sizeKB <= 0)
                    sizeKB = 102400;
                int percent = static_cast<int>(megabytes * 102400LL / sizeKB);
                sendInfo("HINT", "%s %d", "percentDone", percent);
                writer.percentDone = percent;
            } else if (strncmp(line, "error:", 6) == 0) {
                if (theConfig.logLevel.load() <= 4)
                    theLog.log(2, line);
                last = line;
                errors++;
            } else {
                last = line;
            }
            if (!cancelled && isCommandCancelled()) {
                theLog.log(5, "cancelling QVBverify...");
                verifier.cancel();
                cancelled = true;
            }
        }
        int result = verifier.getResult();
        // A cancel sent while the last lines came is a cancel of the verification too.
        if (cancelled || isCommandCancelled())
            throw new Exception("verification cancelled: the disc was written but not compared");
        if (errors > 0 && directory)
            throw new Exception("%d verify errors", errors);
        if (last.find("No medium found") != std::string::npos) {
            theLog.log(2, emptyString.append("Server::verify() ")->append(last.c_str()));
            if (attempt < verifyAttempts) {
                sleep(verifyRetrySeconds);
                continue;
            }
            throw new Exception("cannot verify: %s", last.c_str());
        }
        if (result != 0)
            throw new Exception("%s", last.empty() ? "verification failed" : last.c_str());
        return;
    }
}
