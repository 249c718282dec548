// The recording jobs behind "burnSession" and "blank": one drive's share of the copies
// of a session, blanking, and the commands that start them.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "spool/Session.h"
#include "writers/CopyJob.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"
#include "writers/WriterTicket.h"

#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace {
bool isDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool endsWith(const std::string& text, const char* tail) {
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}
} // namespace

String Server::jobTypeLetters(const char* firstTrack) {
    if (isDirectory(firstTrack))
        return String("S");
    std::string name = firstTrack;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    return String(endsWith(name, ".wav") ? "A" : "I");
}

void Server::writeCD(HeldDrive& drive, bool data) {
    if (options.blankTOC) {
        sendInfo("HINT", "blanking TOC");
        try {
            run_cdrecordBlank(drive, "fast");
        } catch (Exception* e) {
            // A CD-R cannot be blanked; it is written as it is.
            if (drive.medium().erasable.load() != 0)
                throw;
            delete e;
        }
    }
    if (data) {
        sendInfo("HINT", "making image");
        run_mkisofs(drive);
        sendInfo("HINT", "image ready");
    }
    sendInfo("HINT", "cdrecord started");
    run_cdrecord(drive);
}

void Server::writeCopies(HeldDrive& drive, CopyJob& job) {
    const char* first = jobTracks.front().cString();
    bool data = isDirectory(first);
    String letters = jobTypeLetters(first);
    String kind(letters);
    const char* tool = "cdrecord";
    // What the session holds is the least each disc must take.
    drive.writes = true;
    drive.neededBytes = session != nullptr ? static_cast<long long>(session->getSize()) : 0;
    drive.blockBytes = letters.equals("A") ? 2352 : 2048;
    // A copy is taken from the job only once this drive has its medium: a drive whose
    // user never brings one takes nothing away from the drives that get theirs.
    while (job.wanted()) {
        try {
            if (!waitForMedium(drive, &job))
                break;
            if (!job.take()) {
                // Another drive took the last copy meanwhile: this medium stays unwritten.
                ejectWhenDone(drive);
                break;
            }
            MediumInfo& medium = drive.medium();
            kind.assign(letters);
            bool dvdTool = WriterEntry::growisofsMedium(medium.mediumType.cString());
            noteJobStarted(drive, dvdTool ? (std::string(letters.cString()) + "D").c_str()
                                          : letters.cString());
            if (dvdTool) {
                tool = "growisofs";
                drive.dvdSource = data ? 1 : 2;
                writeDVD(drive);
                // "B" marks a BD as "D" marks a DVD.
                kind.assign(String(emptyString.append(&letters)->append(
                    medium.mediumType.startsWith("BD") ? "B" : "D")));
            } else {
                writeCD(drive, data);
            }
            if (options.verify)
                verify(drive);
            writeJobRecord(drive, kind.cString(), new String("OK"));
            if (theConfig.getActiveBoolean("ejectOnDone"))
                ejectMedium(drive);
            int made = job.made();
            std::string done = std::string(tool) + " success";
            if (job.asked() > 1)
                done += " (copy " + std::to_string(made) + ")";
            theLog.log(3, done.c_str());
        } catch (Exception* e) {
            std::unique_ptr<Exception> failure(e);
            try {
                readTOC(drive);
            } catch (Exception* again) {
                delete again;
            }
            try {
                writeJobRecord(drive, kind.cString(), new String(e->getMessage()));
            } catch (Exception* again) {
                theLog.log(1, emptyString.append("writeJobRecord: ")->append(again->getMessage()));
                delete again;
            }
            theLog.log(1, e->getMessage().cString());
            throw failure.release();
        }
    }
}

const char* Server::blankingMode(const char* argument) {
    // A word only counts between blanks: "fastest" is no "fast".
    std::string text = std::string(argument) + " ";
    if (text.find(" all ") != std::string::npos)
        return "all";
    if (text.find(" fast ") != std::string::npos)
        return "fast";
    if (text.find(" session ") != std::string::npos)
        return "session";
    return "help";
}

void Server::blankMedium(const char* argument) {
    // cdrecord would answer an unknown mode with its list of modes and blank nothing;
    // refused before a drive is taken, the client learns at once what it may ask for.
    const char* mode = blankingMode(argument);
    if (strcmp(mode, "help") == 0) {
        std::string asked = argument;
        asked.erase(0, asked.find_first_not_of(' '));
        if (asked.size() > 40)
            asked.resize(40);
        throw new Exception("unknown blanking mode \"%s\": all, fast or session", asked.c_str());
    }
    WriterTicket ticket;
    ticket.join(mediumRules().medium.cString(), options.speed);
    HeldDrive& drive = *reserveDevice(ticket);
    try {
        waitForMedium(drive);
        readATIP(drive);
        readTOC(drive);
        sendInfo("HINT", "cdrecord started");
        run_cdrecordBlank(drive, mode);
        drive.status().percentDone = 100;
        try {
            readTOC(drive);
        } catch (Exception* e) {
            delete e;
        }
        if (theConfig.getActiveBoolean("ejectOnDone")) {
            try {
                ejectMedium(drive);
            } catch (Exception* e) {
                delete e;
            }
        }
        theLog.log(3, "cdrecord success");
        sendOK("cdrecord success");
    } catch (Exception* e) {
        std::unique_ptr<Exception> failure(e);
        ejectWhenDone(drive);
        throw failure.release();
    }
}

void Server::cmdBurnSession(CommandLine& c) {
    // Refused before anything is reserved: no drive can take such a job.
    refuseLargeFiles();
    if (strstr(line, "multi") != nullptr)
        options.closeCD = false;
    if (strstr(line, "offline") != nullptr) {
        std::lock_guard<std::mutex> guard(optionsLock);
        options.burnOffline = true;
    }
    if (c.n == 1 && strcasecmp(c.arg(0), "--reserveWriterOffline") == 0) {
        sendOK("reserving and burning offline");
        offline = true;
        std::lock_guard<std::mutex> guard(optionsLock);
        options.burnOffline = true;
    }
    burnCopies();
    // A failed job keeps the session, so that the client may try again without
    // sending its files once more.
    closeSession();
}

void Server::cmdBlank(CommandLine& c) {
    // The blanking mode is looked for in the whole text after the command word.
    const char* rest = line;
    while (*rest == ' ')
        rest++;
    rest += strlen(c.word);
    blankMedium(rest);
}
