// DVD recording: which DVD media the configured writers take, blanking, formatting,
// the media information and writing with growisofs.
#include "protocol/DVDplusRW.h"

#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "protocol/ServerPro.h"
#include "recording/DvdToolOutput.h"
#include "spool/Session.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

String DVDplusRW::getSupportedMedia() {
    std::string text;
    for (int i = 0; i < theConfig.writerCount; i++) {
        const WriterEntry& w = theConfig.writers[i];
        for (const char* name : WriterEntry::writableMedia)
            if (WriterEntry::growisofsMedium(name) && w.speedFor(name) != 0)
                text += std::string(name) + " ";
    }
    theLog.log(5, emptyString.append("getSupportedMedia(): <")->append(text.c_str())->append(">"));
    if (!text.empty())
        text.pop_back();
    return String(text.c_str());
}

bool DVDplusRW::offersMedium(const char* media, const char* type) {
    // Whole words only: "DVD-R" is not offered by "DVD-RW", nor "RW" by "DVD+RW",
    // nor two neighbouring names by a type that contains a blank.
    if (*type == '\0' || strchr(type, ' ') != nullptr)
        return false;
    std::string list = std::string(" ") + media + " ";
    return list.find(std::string(" ") + type + " ") != std::string::npos;
}

void DVDplusRW::checkMediumType(const char* type) {
    if (!theConfig.getActiveBoolean("DVDSupport"))
        throw new Exception(emptyString.append(type)->append(" support disabled!"));
    String media = getSupportedMedia();
    if (!offersMedium(media.cString(), type))
        throw new Exception(emptyString.append("No ")->append(type)->append(" writer available!"));
}

namespace {

// Holds the writer's number of the DVD procedures; every one starts like this.
WriterStatus& startDvdStep(int w, int state) {
    WriterStatus& writer = writerStatus[w];
    writer.fifoPercent = 100;
    writer.percentDone = 0;
    writer.state = state;
    writer.startTime = static_cast<int>(time(nullptr));
    return writer;
}

// The DVD size stands in for whatever the drive told about the medium; without a
// known total the capacity and the blocks remaining would come out negative.
// The size the media information told stands, so that a BD's capacity is a BD's.
void assumeDvdSize(WriterStatus& writer) {
    if (writer.medium.blocksTotal <= 0)
        writer.medium.blocksTotal = DvdToolOutput::dvdBlocks;
    writer.medium.blocksCurrent = writer.medium.blocksTotal.load();
}

// The media growisofs blanks and dvd+rw-format formats.
bool rewritable(const char* type) {
    for (const char* t : {"DVD-RW", "DVD+RW", "DVD-RAM", "BD-RE"})
        if (strcmp(type, t) == 0)
            return true;
    return false;
}

// The media written in place (no sessions): growisofs "-M" grows their file system.
bool overwritable(const char* type) {
    for (const char* t : {"DVD+RW", "DVD-RAM", "BD-RE"})
        if (strcmp(type, t) == 0)
            return true;
    return false;
}

bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty directory of the server's own, made for one blanking run and removed after
// it: its image overwrites the start of the medium. Nobody else can put files into it.
class EmptyDirectory {
public:
    EmptyDirectory() {
        std::string base = theConfig.getDirectory("spoolDir").cString();
        std::string pattern = base + "/.blank-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr)
            throw new Exception("cannot create the empty directory for blanking");
        path.assign(name.data());
    }
    ~EmptyDirectory() { rmdir(path.c_str()); }
    EmptyDirectory(const EmptyDirectory&) = delete;
    EmptyDirectory& operator=(const EmptyDirectory&) = delete;
    const char* get() const { return path.c_str(); }

private:
    std::string path;
};

// Every line of the tool to `handle`. A tool silent for two minutes (or any other
// failure to read) is terminated and `failure` thrown.
template <class Handler> void readLines(Process& p, const char* failure, Handler handle) {
    try {
        while (const char* line = p.nextLine(DvdToolOutput::lineTimeout))
            handle(line);
    } catch (Exception* e) {
        delete e;
        p.terminate();
        throw new Exception("%s", failure);
    }
}

// The end of a growisofs run. It marks its failures with ":-(" lines, whose last text
// is the message; without one, result 1 fails, and so does a growisofs killed by a
// signal (unless `killedFails` is false: we stopped it ourselves after the lead-out),
// which left an unfinished disc. Other results count as success.
void checkGrowisofsResult(int result, const DvdToolOutput& output, bool killedFails) {
    if (result == 0)
        return;
    theLog.log(1, emptyString.append("result of growisofs = ")->append(result));
    if (!output.getErrorText().isEmpty())
        throw new Exception(
            emptyString.append("growisofs [")->append(&output.getErrorText())->append("]"));
    if (result == 1 || (killedFails && result > 255))
        throw new Exception("growisofs failed");
}

// The note beside the success of a growisofs "-dry-run".
const char* const nothingWritten = "simulation: nothing was written";

// growisofs runs the configured mkisofs; only the child gets to know it.
void giveMkisofs(Process& p) {
    p.setEnvironment("MKISOFS", getToolPath("mkisofs").cString());
}

// growisofs prints a progress line per megabyte and mkisofs (with "-gui") several a
// second, both into the pipe we read. Woken for every line, we would cost the writing tools more
// than the lines are worth: the output is read in bursts gathered for this long, ...
constexpr int growisofsGatherMillis = 20;

// ... and the hints of one burst go to the client in one write, before we wait for
// more output. The tool's own lines ("MKISOFS", when the client shows them) keep their
// place among the hints.
class HintBurst {
public:
    HintBurst(Server& session, bool linesShown) : session(session), linesShown(linesShown) {}
    DvdToolOutput::HintSink sink() {
        return [this](const char* text) { hints.append(text).append(1, '\n'); };
    }
    // The next line of the tool, as Process::nextLine.
    const char* nextLine(Process& p, int timeout) {
        if (!p.hasBufferedLine())
            send();
        return p.nextLine(timeout);
    }
    void showLine(const char* line) {
        if (!linesShown)
            return;
        send();
        session.sendInfo("MKISOFS", "%s", line);
    }
    void send() {
        if (hints.empty())
            return;
        session.sendInfoLines("HINT", hints);
        hints.clear();
    }

private:
    Server& session;
    bool linesShown;
    std::string hints; // each ended by "\n"
};

} // namespace

void DVDplusRW::run_cdrecordBlank(HeldDrive& held, const char* mode) {
    // The requested medium decides: a CD-RW in a DVD writer is blanked with cdrecord.
    String medium = mediumRules().medium;
    if (!rewritable(medium.cString())) {
        Server::run_cdrecordBlank(held, mode);
        return;
    }
    blankDVD(held, mode);
}

void DVDplusRW::blankDVD(HeldDrive& held, const char* mode) {
    int w = held.index();
    const WriterEntry& drive = held.entry();
    WriterStatus& writer = startDvdStep(w, writerBlanking);
    assumeDvdSize(writer);
    sendInfo("HINT", "%s", "growisofs started");
    theLog.log(3, emptyString.append("DVDplusRW::run_cdrecordBlank ")->append(mode));

    std::unique_ptr<EmptyDirectory> empty;
    Process p(getToolPath("growisofs").cString());
    p.addArg("-Z");
    if (strcmp(mode, "all") == 0) {
        p.addArgString(emptyString.append(&drive.rawDevice)->append("=/dev/zero"));
    } else {
        empty = std::make_unique<EmptyDirectory>();
        p.addArg("%s", drive.rawDevice.cString());
        p.addArg("%s", empty->get());
    }
    p.addArg("-use-the-force-luke");
    if (dryRun())
        p.addArg("-dry-run");
    if (options.speed > 0)
        p.addArg("-speed=%d", options.speed);
    giveMkisofs(p);
    p.setGatherMillis(growisofsGatherMillis);
    startLogged(p, false);

    HintBurst burst(*this, showMkisofs);
    DvdToolOutput output(writer, nullptr, burst.sink());
    try {
        while (const char* line = burst.nextLine(p, DvdToolOutput::lineTimeout)) {
            burst.showLine(line);
            output.blankLine(line);
        }
    } catch (Exception* e) {
        burst.send();
        throw;
    }
    burst.send();
    checkGrowisofsResult(p.getResult(), output, true);
    if (dryRun())
        sendInfo("INFO", "%s", nothingWritten);
}

void DVDplusRW::writeDVD(HeldDrive& drive) {
    const MediumInfo& medium = drive.medium();
    checkFits(drive);
    // BD-RE and DVD-RAM are formatted before their first use as a DVD+RW is.
    if (options.format || (medium.blank == 1 && rewritable(medium.mediumType.cString())))
        run_DVDplusRW_format(drive, true);
    constexpr int attempts = 3;
    for (int attempt = 1;; attempt++) {
        try {
            growisofs(drive);
            return;
        } catch (Exception* e) {
            // The drive may not be ready yet for growisofs right after a format or a load.
            if (attempt == attempts || !e->getMessage().startsWith("unable to open"))
                throw;
            theLog.log(3, emptyString.append("DVDplusRW::writeDVD() retry ")
                              ->append(attempt)
                              ->append(": ")
                              ->append(&e->getMessage()));
            delete e;
        }
    }
}

bool DVDplusRW::dryRun() const {
    return options.laserOff || !theConfig.laser;
}

long long DVDplusRW::imageSizeSectors(HeldDrive& drive) {
    Process mkisofs(getToolPath("mkisofs").cString());
    mkisofs.addArg("-print-size");
    startMkisofs(mkisofs, &drive);
    long long sectors = -1;
    readLines(mkisofs, "mkisofs timeout", [&](const char* line) {
        long long n = 0;
        char rest = 0;
        if (sscanf(line, "Total extents scheduled to be written = %lld", &n) == 1 ||
            sscanf(line, "%lld%c", &n, &rest) == 1)
            sectors = n;
    });
    if (mkisofs.getResult() != 0)
        throw new Exception("can't make CD-image");
    return sectors;
}

void DVDplusRW::checkFits(HeldDrive& drive) {
    const MediumInfo& medium = drive.medium();
    if (!medium.capacityFromTool.load() || theConfig.getActiveBoolean("overburnSupport"))
        return;
    long long sectors = -1;
    if (drive.dvdSource == 1) {
        sectors = imageSizeSectors(drive);
    } else if (drive.dvdSource == 2) {
        std::vector<String> items = sessionItemPaths();
        struct stat st;
        if (!items.empty() && stat(items.front().cString(), &st) == 0)
            sectors = (st.st_size + 2047) / 2048;
    }
    if (sectors < 0)
        return;
    // growisofs appends a data session to a written medium and starts anew otherwise;
    // a rewritable medium started anew offers all of itself.
    bool append = !options.blankTOC && !options.format && drive.dvdSource == 1 && medium.blank != 1;
    String type(medium.mediumType);
    long long room = !append && rewritable(type.cString()) ? medium.blocksTotal.load()
                                                           : medium.blocksRemaining.load();
    if (sectors <= room)
        return;
    sendInfo("INFO", "%lld MB to write, %lld MB free on the %s", sectors / 512, room / 512,
             type.cString());
    throw new Exception("may not fit");
}

void ServerPro::run_DVDplusRW_format(HeldDrive& drive, bool force) {
    int w = drive.index();
    WriterStatus& writer = startDvdStep(w, writerWriting);
    sendInfo("HINT", "%s", "dvd-format started");
    theLog.log(3, "ServerPro::run_DVDplusRW_format");
    Process p(getToolPath("dvd+rw-format").cString());
    if (force)
        p.addArg("-force");
    p.addArg("%s", theConfig.writers[w].rawDevice.cString());
    startLogged(p, false);

    DvdToolOutput output(writer, nullptr, hintSink());
    readLines(p, "run_DVDplusRW_format timeout", [&](const char* line) {
        sendInfo("MKISOFS", "%s", line);
        output.formatLine(line);
    });
    int result = p.getResult();
    if (result != 0)
        theLog.log(1, emptyString.append("result of dvd+rw-format = ")->append(result));
}

void ServerPro::run_DVDplusRW_mediainfo(HeldDrive& drive) {
    int w = drive.index();
    WriterStatus& writer = drive.status();
    if (theConfig.getActiveBoolean("simulation")) {
        // Read under the options lock: copies on other drives may be answered meanwhile.
        String wanted = mediumRules().medium;
        if (!wanted.isEmpty())
            writer.medium.mediumType.assign(wanted);
        // Without the media information only the TOC tells whether the DVD is blank. A
        // blank one taken for a written one would get a session appended ("-M"), which
        // growisofs refuses, and a blank DVD+RW would not be formatted first.
        if (WriterEntry::growisofsMedium(writer.medium.mediumType.cString())) {
            try {
                Server::readTOC(drive);
            } catch (Exception* e) {
                delete e;
            }
        }
        return;
    }
    theLog.log(3, "ServerPro::run_DVDplusRW_mediainfo");
    Process p(getToolPath("dvd+rw-mediainfo").cString());
    p.addArg("%s", theConfig.writers[w].rawDevice.cString());
    startLogged(p, false);

    DvdToolOutput output(writer, nullptr, hintSink());
    readLines(p, "run_DVDplusRW_mediainfo timeout",
              [&](const char* line) { output.mediainfoLine(line); });
    writer.medium.blank = output.mediainfoBlank();
    output.mediainfoCapacity(overwritable(writer.medium.mediumType.cString()));
    int result = p.getResult();
    if (result != 0)
        theLog.log(1, emptyString.append("result of dvd+rw-mediainfo = ")->append(result));
}

void ServerPro::addGrowisofsArgs(Process& p, HeldDrive& held, const char* track) {
    const WriterEntry& drive = held.entry();
    int dvdSource = held.dvdSource;
    bool fresh = options.blankTOC || options.format;
    bool append = !fresh && dvdSource == 1 && held.medium().blank != 1;
    p.addArg(append ? "-M" : "-Z");
    if (dvdSource == 0) {
        if (sourceReader < 0 || sourceReader >= theConfig.writerCount)
            throw new Exception("Internal error: Has no reader");
        p.addArg("%s=%s", drive.rawDevice.cString(),
                 theConfig.writers[sourceReader].rawDevice.cString());
    } else if (dvdSource == 2) {
        p.addArg("%s=%s", drive.rawDevice.cString(), track);
    } else {
        p.addArg("%s", drive.rawDevice.cString());
    }
    p.addArg(fresh ? "-use-the-force-luke=notray,tty" : "-use-the-force-luke=notray");
    if (dryRun())
        p.addArg("-dry-run");
    if (theConfig.getActiveBoolean("overburnSupport"))
        p.addArg("-overburn");
    if (options.speed > 0)
        p.addArg("-speed=%d", options.speed);
    if (options.DVDVideo && *track != '\0') {
        std::string dir = stripTrailingSlashes(track).cString();
        if (isDirectory((dir + "/VIDEO_TS").c_str()) || isDirectory((dir + "/video_ts").c_str()))
            p.addArg("-dvd-video");
    }
}

void ServerPro::growisofs(HeldDrive& held) {
    int w = held.index();
    const WriterEntry& drive = held.entry();
    std::vector<String> items = sessionItemPaths();
    const char* track = items.empty() ? "" : items.front().cString();
    int source = held.dvdSource;
    if (source != 0 && *track == '\0')
        throw new Exception("empty session");
    WriterStatus& writer = startDvdStep(w, writerWriting);
    assumeDvdSize(writer);
    sendInfo("HINT", "%s", "growisofs started");
    theLog.log(3,
               emptyString.append("ServerPro::growisofs ")->append(source == 0 ? "copy" : track));

    Process p(getToolPath("growisofs").cString());
    p.setGatherMillis(growisofsGatherMillis);
    addGrowisofsArgs(p, held, track);
    giveMkisofs(p);
    if (source == 1) {
        startMkisofs(p, &held);
    } else {
        startLogged(p, false);
    }

    WriterStatus* reader = source == 0 ? &writerStatus[sourceReader] : nullptr;
    HintBurst burst(*this, showMkisofs);
    DvdToolOutput output(writer, reader, burst.sink(), growisofsTimeout, leadOutTimeout);
    bool stoppedInLeadOut = false;
    // "cancel" told once the lead-out began: too late, the disc is finished first.
    bool toldTooLate = false;
    try {
        for (;;) {
            const char* line = nullptr;
            try {
                // Between lines the client's connection is watched for a "cancel".
                if (!p.hasBufferedLine()) {
                    burst.send();
                    ToolWait wait = toldTooLate ? ToolWait::output
                                                : waitForToolOrCancel(held, p, output.getTimeout());
                    if (wait == ToolWait::other)
                        continue; // a line of the client, kept for after the job
                    if (wait == ToolWait::cancelled) {
                        answerCancel(held, p, toldTooLate);
                        continue;
                    }
                    if (wait == ToolWait::silent)
                        throw new Exception("no output");
                }
                line = burst.nextLine(p, output.getTimeout());
            } catch (Exception* e) {
                if (e->getMessage().equals(writingCancelled))
                    throw;
                delete e;
                p.terminate();
                // Silence after the lead-out began is the drive finishing, not a failure.
                if (output.getInLeadOut()) {
                    stoppedInLeadOut = true;
                    break;
                }
                throw new Exception("growisofs timeout");
            }
            if (line == nullptr)
                break;
            burst.showLine(line);
            output.growisofsLine(line, drive.rawDevice.cString());
            if (output.getTrayReloaded())
                held.trayReloaded = true;
        }
    } catch (Exception* e) {
        burst.send();
        throw;
    }
    burst.send();
    const MediumInfo& m = writer.medium;
    sendInfo("HINT", "capacity %d %d %d", 2 * m.blocksTotal.load(), 2 * m.blocksCurrent.load(),
             2 * m.blocksRemaining.load());
    theLog.log(4, emptyString.append("blocks0 = ")
                      ->append(m.blocksTotal.load())
                      ->append(", blocks1 = ")
                      ->append(m.blocksCurrent.load())
                      ->append(", blocks2 = ")
                      ->append(m.blocksRemaining.load()));
    checkGrowisofsResult(p.getResult(), output, !stoppedInLeadOut);
    // growisofs's "-dry-run" writes nothing and always succeeds: the success the job
    // answers is that of a simulation, which the client is told beside it.
    if (dryRun())
        sendInfo("INFO", "%s", nothingWritten);
}
