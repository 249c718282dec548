// Writing and blanking CDs with cdrecord on the calling thread's writer: the argument
// vector, the image piped in from mkisofs, the monitoring loop with its progress
// hints and the classification of failures.
#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "recording/Cdrecord.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int writeSilenceSeconds = 3600;
constexpr int maxFixationTicks = 599;
constexpr int schedulerPriority = 97;
// After this many lost SCSI commands the device is given back by the root gate.
constexpr int lostCommandsForRevival = 10;

bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int speedOption(const BurnOptions& options) {
    return options.speed > 0 ? options.speed : theConfig.getActiveInt("defaultSpeed");
}

// "gracetime=N" only when the setting differs from its default.
void addGracetime(Process& p) {
    int gracetime = theConfig.getActiveInt("gracetime");
    if (gracetime != theConfig.getDefaultInt("gracetime"))
        p.addArg("gracetime=%d", gracetime);
}

// Real-time scheduling for the image producer, so that the writer's buffer never
// runs dry; the scheduler program stands in where this process may not do it.
void realTimeScheduling(int pid) {
    struct sched_param param = {};
    param.sched_priority = schedulerPriority;
    if (sched_setscheduler(pid, SCHED_RR, &param) == 0)
        return;
    Process scheduler(theConfig.getActiveValue("setSchedulerPath").cString());
    scheduler.addArg("%d", pid);
    scheduler.addArg("RR");
    scheduler.addArg("%d", schedulerPriority);
    if (scheduler.execute() != 0)
        theLog.log(
            2,
            emptyString.append("Cannot set mkisofs scheduler to RR ")->append(schedulerPriority));
}

// Waits for output; the number of ready descriptors, 0 on expiry.
int waitFor(struct pollfd* fds, nfds_t n, int seconds) {
    for (;;) {
        int rc = poll(fds, n, seconds * 1000);
        if (rc >= 0 || errno != EINTR)
            return rc;
    }
}

bool readable(const struct pollfd& p) {
    return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// The capacity hint in KiB: total, current and what is left for data after the
// lead-in and lead-out of this session.
void capacityHint(Server& server, const MediumInfo& m) {
    int factor = m.sectorSize / 512;
    int total = m.blocksTotal;
    int current = m.blocksCurrent;
    int free = m.blocksRemaining - (current == total ? 11250 : 6750);
    if (free < 0)
        free = 0;
    server.sendInfo("HINT", "capacity %d %d %d", total * factor / 2, current * factor / 2,
                    free * factor / 2);
}

// The options a write and a copy share: BURN-Free, the laser, the grace time,
// "-multi" unless the disc is closed, the speed and "-v".
void addWriteOptions(Cdrecord& cdrecord, const BurnOptions& options, const WriterStatus& writer,
                     bool closeDisc) {
    if (theConfig.getActiveBoolean("useBurnFree") && writer.burnFree != 0)
        cdrecord.addArg("driveropts=burnfree");
    if (options.laserOff || !theConfig.laser)
        cdrecord.addArg("-dummy");
    addGracetime(cdrecord);
    if (!closeDisc)
        cdrecord.addArg("-multi");
    cdrecord.addArg("speed=%d", speedOption(options));
    cdrecord.addArg("-v");
}

// The progress lines of a write or a copy: the capacity, the track progress and the
// start of fixation. False for every other line.
bool progressLine(Server& server, const Cdrecord& cdrecord, WriterStatus& writer,
                  const char* line) {
    if (cdrecord.getLineKind() == 1) {
        capacityHint(server, writer.medium);
    } else if (cdrecord.getLineKind() == 2) {
        int written = 0;
        int total = 0;
        cdrecord.getProgress(written, total);
        server.sendInfo("HINT", "Track 01: %d of %d", written, total);
        writer.percentDone = total != 0 ? written * 100 / total : 100;
        writer.fifoPercent = cdrecord.getFifoPercent();
    } else if (strncmp(line, "Fixating...", 11) == 0) {
        writer.fifoPercent = 100;
        writer.percentDone = 0;
        writer.state = writerFixating;
        server.sendInfo("HINT", "fixating");
    } else {
        return false;
    }
    return true;
}

// The end of a write or a copy: "CD was closed" for a closed disc, else what failed.
void finishWrite(Server& server, Cdrecord& cdrecord, const MediumInfo& medium) {
    if (cdrecord.getResult() == 0) {
        if (medium.singleSession != 0)
            server.sendInfo("HINT", "CD was closed");
        return;
    }
    const char* error = cdrecord.errorText();
    if (error != nullptr)
        throw new Exception("%s", error);
    throw new Exception("unknown cdrecord error");
}

// Whether the disc in writer `w` still takes a session: "-msinfo" answers its numbers.
bool discStillAppendable(int w) {
    Cdrecord msinfo(w, nullptr);
    msinfo.addArg("-msinfo");
    msinfo.start(nullptr, false);
    bool found = false;
    int start = 0;
    int next = 0;
    try {
        while (const char* line = msinfo.nextLine(0))
            found = found || Cdrecord::msinfoLine(line, start, next);
    } catch (Exception* e) {
        // A closed disc has no writable address left.
        delete e;
        return false;
    }
    return msinfo.getResult() == 0 && found;
}

} // namespace

void Server::run_cdrecord(HeldDrive& drive) {
    // Copies on other drives read the options at the same time: the retry without
    // "-multi" is kept here instead of being written into them.
    bool closeDisc = options.closeCD;
    for (int attempt = 1;; attempt++) {
        try {
            run_cdrecord2(drive, closeDisc);
            return;
        } catch (Exception* e) {
            const String& message = e->getMessage();
            bool calibration = message.indexOf("power calibration area error") >= 0;
            bool restart = message.equals("restartWithoutMulti");
            if (calibration && attempt < 3) {
                delete e;
                try {
                    ejectMedium(drive);
                } catch (Exception* ignored) {
                    delete ignored;
                }
                try {
                    loadMedium(drive);
                } catch (Exception* ignored) {
                    delete ignored;
                }
            } else if (restart && attempt == 1) {
                delete e;
                closeDisc = true;
            } else {
                throw;
            }
        }
        theLog.log(3, emptyString.append("Server::run_cdrecord() retry ")->append(attempt));
    }
}

void Server::run_cdrecord2(HeldDrive& drive) {
    run_cdrecord2(drive, options.closeCD);
}

void Server::run_cdrecord2(HeldDrive& drive, bool closeDisc) {
    int w = drive.index();
    WriterStatus& writer = drive.status();
    MediumInfo& medium = writer.medium;
    writer.startTime = static_cast<int>(time(nullptr));
    writer.fifoPercent = 100;
    writer.percentDone = 0;
    writer.state = writerWriting;
    theLog.log(4, "Server::run_cdrecord2");

    Cdrecord cdrecord(w, &medium);
    if (options.overburn) {
        cdrecord.addArgs(theConfig.getActiveValue("overburnSupportArgs").cString());
        cdrecord.setOverburnAllowed(true);
    } else if (!options.DAO && theConfig.getActiveBoolean("cdrecordWantsTAO")) {
        cdrecord.addArg("-tao");
    }
    addWriteOptions(cdrecord, options, writer, closeDisc);

    std::vector<String> items = sessionItemPaths();
    if (items.empty())
        throw new Exception("empty session");
    const char* first = items.front().cString();
    bool onTheFly = false;
    if (isDirectory(first)) {
        if (theConfig.imageOnTheFly) {
            onTheFly = true;
            int sectors = medium.imageSectors;
            cdrecord.addArg("tsize=%ds", sectors);
            cdrecord.addArg("-waiti");
            if (sectors < 512)
                cdrecord.addArg("padsize=%ds", 512 - sectors);
            cdrecord.addArg("-data");
            cdrecord.addArg("-");
        } else {
            cdrecord.addArg("-data");
            cdrecord.addArgString(new String(drive.entry().imageFile));
        }
    } else if (strstr(first, ".wav") != nullptr) {
        cdrecord.addArg("-pad");
        if (options.DAO)
            cdrecord.addArg("-dao");
        if (options.cdText) {
            cdrecord.addArg("-text");
            cdrecord.addArg("-useinfo");
        }
        for (const String& item : items)
            cdrecord.addArgString(new String(item));
    } else {
        cdrecord.addArg("-data");
        cdrecord.addArg("padsize=64s");
        for (const String& item : items)
            cdrecord.addArgString(new String(item));
    }

    // Declared after cdrecord, so that leaving by an exception kills mkisofs first
    // and cdrecord then meets the end of its input.
    std::unique_ptr<Process> mkisofs;
    if (onTheFly) {
        mkisofs = std::make_unique<Process>(getToolPath("mkisofs").cString());
        startMkisofs(*mkisofs, &drive);
        if (mkisofs->getPid() > 0)
            realTimeScheduling(mkisofs->getPid());
        int image = fcntl(mkisofs->stdoutReadFd(), F_DUPFD_CLOEXEC, 3);
        if (image < 0)
            throw new Exception("inPipe failed");
        cdrecord.setStdinSource(image);
    }

    startLogged(cdrecord, false);

    bool mkisofsOpen = mkisofs != nullptr && mkisofs->stderrReadFd() >= 0;
    // "cancel" told while fixating: too late, the disc is finished first.
    bool toldTooLate = false;
    int ticks = 0;
    int lostCommands = 0;
    int mkisofsLines = 0;
    int cdrecordLines = 0;
    bool ended = false;
    while (!ended) {
        bool fixationTimer = writer.state == writerFixating && writer.percentDone < 100;
        // The client's connection is watched too, for a "cancel".
        struct pollfd fds[3] = {
            {cdrecord.stdoutReadFd(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
        if (mkisofsOpen && !fixationTimer)
            fds[1].fd = mkisofs->stderrReadFd();
        if (!toldTooLate)
            fds[2].fd = cancelWatchFd();
        nfds_t n = 3;
        // Buffered lines are read before waiting: the descriptor shows only new data.
        bool buffered = cdrecord.hasBufferedLine();
        int ready = buffered ? 1 : waitFor(fds, n, fixationTimer ? 1 : writeSilenceSeconds);
        if (!toldTooLate && writeCancelled(drive, !buffered && readable(fds[2])))
            answerCancel(drive, cdrecord, toldTooLate);
        if (ready > 0 && !buffered && !readable(fds[0]) && !readable(fds[1]))
            continue;
        if (ready == 0) {
            if (!fixationTimer)
                throw new Exception("cdrecord timeout");
            if (ticks > maxFixationTicks)
                throw new Exception("cdrecord timeout");
            ticks++;
            int estimate = cdrecord.getFixationSeconds();
            int percent = ticks * 100 / (estimate < 1 ? 240 : estimate);
            if (percent > 100)
                percent = 100;
            writer.percentDone = percent;
            sendInfo("HINT", "%s %d", "percentDone", percent);
            if (percent < 100)
                theLog.logCategory("fixating", "%d", percent);
            else
                theLog.log(5, emptyString.append("Fixating percent = ")->append(percent));
            continue;
        }
        if (!buffered && readable(fds[1])) {
            // Its messages only go to the log; they must not fill their pipe.
            mkisofsOpen = mkisofs->fillLineBuffer();
            while (mkisofs->hasBufferedLine() && mkisofs->nextLine(0) != nullptr)
                theLog.logCategory("imageOTF", "mkisofs %d", ++mkisofsLines);
        }
        if (!buffered && !readable(fds[0]))
            continue;
        do {
            const char* line = cdrecord.nextLine(0);
            theLog.logCategory("imageOTF", "cdrecord %d", ++cdrecordLines);
            if (line == nullptr) {
                ended = true;
                break;
            }
            sendInfo("CDRECORD", "%s", line);
            if (progressLine(*this, cdrecord, writer, line))
                continue;
            if (strncmp(line, "Fixating time:", 14) == 0) {
                writer.percentDone = 100;
                sendInfo("HINT", "%s %d", "percentDone", 100);
                theLog.log(5, emptyString.append("Fixating speed = ")
                                  ->append(medium.writeSpeed.load())
                                  ->append(medium.erasable != 0 ? ", RW" : "")
                                  ->append(medium.blocksCurrent == medium.blocksTotal
                                               ? ", first session"
                                               : "")
                                  ->append(", estimated = ")
                                  ->append(cdrecord.getFixationSeconds()));
            } else if (strstr(line, "No such device or address.") != nullptr &&
                       strstr(line, "Cannot send SCSI cmd via ioctl") != nullptr) {
                lostCommands++;
                if (lostCommands == lostCommandsForRevival) {
                    theLog.log(3, "run QVBrootGate -scsi");
                    Process gate(theConfig.getActiveValue("rootGatePath").cString());
                    gate.addArg("-scsi");
                    gate.execute();
                }
            }
        } while (cdrecord.hasBufferedLine());
        if (lostCommands > lostCommandsForRevival) {
            // The drive is gone for this run: cdrecord is stopped rather than waited for.
            cdrecord.terminate();
            ended = true;
        }
    }

    if (cdrecord.getResult() == 0 && !closeDisc && medium.singleSession != 0 &&
        discStillAppendable(w)) {
        // Asked for "-multi", the tool announced a single session: some do so on media
        // they keep appendable (a grown file system). The disc's answer decides.
        medium.singleSession = 0;
    }
    finishWrite(*this, cdrecord, medium);
}

void Server::run_cdrecordCopy(HeldDrive& drive) {
    int w = drive.index();
    if (sourceReader < 0 || sourceReader >= theConfig.writerCount)
        throw new Exception("Internal error: Has no reader");
    WriterStatus& writer = drive.status();
    writer.percentDone = 0;
    writer.state = writerWriting;
    theLog.log(4, "Server::run_cdrecordCopy");

    Cdrecord cdrecord(w, &writer.medium);
    addWriteOptions(cdrecord, options, writer, options.closeCD);
    cdrecord.addArg("-isosize");
    cdrecord.addArgString(new String(theConfig.writers[sourceReader].rawDevice));
    startLogged(cdrecord, false);
    bool toldTooLate = false;
    while (const char* line = nextWriteLine(drive, cdrecord, toldTooLate)) {
        sendInfo("CDRECORD", "%s", line);
        progressLine(*this, cdrecord, writer, line);
    }
    finishWrite(*this, cdrecord, writer.medium);
}

void Server::run_cdrecordBlank(HeldDrive& drive, const char* mode) {
    int w = drive.index();
    WriterStatus& writer = drive.status();
    MediumInfo& medium = writer.medium;
    writer.percentDone = 0;
    writer.state = writerBlanking;
    theLog.log(4, "Server::run_cdrecordBlank");

    Cdrecord cdrecord(w, &medium);
    cdrecord.addArgString(new String(emptyString.append("blank=")->append(mode)));
    addGracetime(cdrecord);
    cdrecord.addArg("speed=%d", speedOption(options));
    cdrecord.addArg("-v");
    startLogged(cdrecord, false);
    time_t start = time(nullptr);
    bool fast = strstr(mode, "fast") != nullptr;
    for (;;) {
        const char* line = nullptr;
        try {
            line = cdrecord.nextLine(1);
        } catch (Exception* e) {
            std::unique_ptr<Exception> owned(e);
            if (!e->getMessage().equals("timeout"))
                throw owned.release();
            // A second without output: the progress estimated from the medium's size.
            int speed = medium.writeSpeed > 0 ? medium.writeSpeed.load() : 1;
            int total = medium.blocksTotal;
            int base = fast ? 240 : total > 0 ? total / 75 : 240;
            int expected = (base / speed + 9) * 12 / 10;
            double percent = static_cast<double>(time(nullptr) - start) * 100.0 / expected;
            if (percent >= 100.0)
                percent = 99.0;
            sendInfo("HINT", "%s %f", "percentDone", percent);
            writer.percentDone = static_cast<int>(percent);
            continue;
        }
        if (line == nullptr)
            break;
        sendInfo("CDRECORD", "%s", line);
    }
    if (cdrecord.getResult() == 0) {
        sendInfo("HINT", "%s %f", "percentDone", 100.0);
        writer.percentDone = 100;
        medium.blank = 1;
        return;
    }
    const char* error = cdrecord.errorText();
    if (error != nullptr)
        throw new Exception("%s", error);
    throw new Exception("unknown cdrecord error");
}
