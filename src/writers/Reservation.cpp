// Reservation of drives: waiting in the writer queues, handing a drive to the calling
// thread, and waiting for the user's medium with the reservation notice.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/RootGate.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "protocol/ServerPro.h"
#include "spool/Session.h"
#include "writers/CopyJob.h"
#include "writers/HeldDrive.h"
#include "writers/Worker.h"
#include "writers/WriterQueues.h"
#include "writers/WriterStatus.h"
#include "writers/WriterTicket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// "%02d:%02d:%02d" of the seconds until `expiry`, 0 when past; hours modulo 24.
std::string timeLeft(int expiry) {
    long long left = static_cast<long long>(expiry) - static_cast<long long>(time(nullptr));
    if (left < 0)
        left = 0;
    char text[32];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", left / 3600 % 24, left / 60 % 60,
             left % 60);
    return text;
}
} // namespace

String Server::reservedBy(int writer) {
    if (writer < 0 || writer >= maxWriters)
        return String("");
    return writerStatus[writer].getReservedBy();
}

bool Server::sameRules(const MediumRules& a, const MediumRules& b) {
    return a.medium.equals(b.medium) && a.acceptKey.equals(b.acceptKey) &&
           a.rejectEmptyCD == b.rejectEmptyCD && a.rejectWithoutUserID == b.rejectWithoutUserID;
}

Server::MediumRules Server::mediumRules() {
    std::lock_guard<std::mutex> guard(optionsLock);
    MediumRules rules;
    rules.medium.assign(options.medium);
    rules.acceptKey.assign(options.acceptKey);
    rules.rejectEmptyCD = options.rejectEmptyCD;
    rules.rejectWithoutUserID = options.rejectWithoutUserID;
    rules.burnOffline = options.burnOffline;
    return rules;
}

HeldDrive* Server::reserveDevice(WriterTicket& ticket, const std::function<bool()>& neededNoMore) {
    int number = ticket.number();
    // The session thread alone tells the client how the drives are doing while it waits.
    bool sessionThread = Thread::currentThread() == ownerThread;
    if (sessionThread)
        waitingForDrive = true;
    int cancelled = waitForService(ticket.queues(), 0, number, neededNoMore);
    if (sessionThread)
        waitingForDrive = false;
    if (cancelled == notNeeded)
        return nullptr;
    if (cancelled != 0)
        throw new Exception(emptyString.append("waiting for ")
                                ->append(number < 0 ? "reader" : "writer")
                                ->append(" cancelled"));
    // The claim marks the drive reserved; it refuses a drive another job holds.
    int d = ticket.queues()->claim(number);
    if (d < 0) // cannot happen: the ticket stood at the front of a queue
        throw new Exception("Internal error: Has no writer");
    HeldDrive& drive = ticket.granted(d);
    WriterStatus& w = drive.status();
    w.session = this;
    String user(emptyString.append(&clientUserExtra)->append("@")->append(&peerName));
    w.setReservedBy(user.cString());
    w.ownerThread = Thread::currentThread();
    w.reservationExpiry = static_cast<int>(time(nullptr)) + 60 * theConfig.waitForCD;
    prepareDevice(d);
    return &drive;
}

void Server::prepareDevice(int d) {
    if (theConfig.getActiveBoolean("simulation"))
        return;
    // The block node for the server's own reads, the generic node for cdrecord.
    for (const String* node :
         {&theConfig.writers[d].rawDevice, &theConfig.writers[d].genericDevice}) {
        const String& path = *node;
        if (path.isEmpty() || access(path.cString(), R_OK | W_OK) == 0)
            continue;
        theLog.log(3, emptyString.append("Owner of ")->append(&path)->append(" changed"));
        struct stat st;
        if (stat(path.cString(), &st) != 0) {
            theLog.log(1, emptyString.append("FIXME: ")->append(&path)->append(" does not exist"));
            continue;
        }
        // The root gate gives the device node back to the server user; its answer does not
        // matter.
        RootGate::prepareDevice(path.cString(), static_cast<int>(getuid()));
    }
}

void Server::sendReservationNotice(HeldDrive& drive) {
    int d = drive.index();
    std::string medium = mediumRules().medium.cString();
    FILE* f = fopen(theConfig.waitForCDFile.cString(), "r");
    if (f == nullptr) {
        sendInfo("INFO", "Please insert a %s!", medium.c_str());
        return;
    }
    std::string minutes = std::to_string(theConfig.waitForCD);
    char piece[1024];
    while (fgets(piece, sizeof piece, f) != nullptr) {
        std::string line = piece;
        // A last line without its newline is not part of the notice.
        if (line.empty() || line.back() != '\n')
            break;
        line.pop_back();
        replaceAll(line, "%d", minutes);
        replaceAll(line, "$reservedMinutes", minutes);
        replaceAll(line, "$writerNo", std::to_string(d + 1));
        replaceAll(line, "$writerType", theConfig.writers[d].name.cString());
        if (WriterEntry::growisofsMedium(medium.c_str()))
            replaceAll(line, "CD-R(W)", medium);
        sendInfo("INFO", "%s", line.c_str());
    }
    fclose(f);
}

bool Server::waitForMedium(HeldDrive& drive, CopyJob* job) {
    Thread* self = Thread::currentThread();
    WriterStatus& w = drive.status();
    if (theConfig.getActiveBoolean("ejectOnReservation")) {
        try {
            ejectMedium(drive);
        } catch (Exception* e) {
            delete e;
        }
    }
    w.medium.reset();
    // Every wait for a medium has the whole time: the notice says so, and a copy that
    // follows a long write (or the master's reader waiting behind it) is not given
    // only what is left of the first wait.
    w.reservationExpiry = static_cast<int>(time(nullptr)) + 60 * theConfig.waitForCD;
    w.state = writerReserved;
    sendReservationNotice(drive);
    bool sessionThread = self == ownerThread;
    if (mediumRules().burnOffline) {
        // Only the session thread answers the command; the job goes on without the client.
        if (sessionThread && !offline)
            sendOK("burning offline");
        offline = true;
    } else {
        sendInfo("HINT", "writer reserved");
    }
    theLog.log(2, "writer reserved - waiting for CD");

    bool cancelled = false;
    bool timedOut = false;
    // A refused medium is asked about once and ejected once. An answer brings it back
    // in: it is checked again only when the rules differ from those it was refused
    // under, and never ejected a second time; one that stays in the drive refused is
    // looked at again only when the rules change or the tray is opened. So the same
    // answer given again for the same disc cannot make the drive go in and out.
    bool refused = false;     // a medium was refused under refusedUnder
    bool ejectedOnce = false; // the medium in the drive has been ejected once
    bool keptRefused = false; // a refused medium stays in the drive
    MediumRules refusedUnder;
    drive.mediumAnswered = false;
    int empty = noDisc(drive, 1);
    for (;;) {
        bool usable = false;
        if (empty != 0) {
            keptRefused = false;
        } else {
            bool sameRefusal = refused && sameRules(refusedUnder, mediumRules());
            bool check = true;
            if (keptRefused || drive.mediumAnswered)
                check = !sameRefusal;
            else
                ejectedOnce = false; // a medium the user put in
            if (!check) {
                keptRefused = true;
            } else {
                usable = isMediumOK(drive) && isMediumWritable(drive);
                if (!usable) {
                    refused = true;
                    refusedUnder = mediumRules();
                    keptRefused = ejectedOnce;
                    if (!ejectedOnce) {
                        ejectedOnce = true;
                        ejectMedium(drive);
                    }
                }
            }
        }
        drive.mediumAnswered = false;
        if (cancelled || timedOut)
            break;
        if (usable) {
            sendInfo("HINT", "CD detected");
            return true;
        }
        // The other drives have made the copies (or one failed): stop waiting.
        if (job != nullptr && !job->wanted()) {
            loadMedium(drive);
            return false;
        }
        if (offline || in == nullptr || !sessionThread) {
            // Only the session thread watches the connection; a worker looks at the
            // lines forwarded to its drive after each pause.
            sleep(5);
            if (!offline && !sessionThread)
                cancelled = filterCancel(&drive, false);
        } else {
            bool ready = in->waitForInput(5000);
            cancelled = filterCancel(&drive, ready);
        }
        timedOut = w.reservationExpiry.load() < time(nullptr);
        empty = noDisc(drive, 1);
    }
    loadMedium(drive);
    throw new Exception(cancelled ? "reservation cancelled" : "reservation timeout");
}

void ServerPro::sendWriterStatus() {
    bool showUsers = theConfig.getActiveBoolean("showUsers");
    for (int i = 0; i < theConfig.writerCount && i < maxWriters; i++) {
        WriterStatus& w = writerStatus[i];
        int state = w.state.load();
        std::string status;
        static const char* const busy[] = {nullptr,   nullptr,    "blanking",  "creating image",
                                           "writing", "fixating", "verifying", "reading"};
        if (state == writerIdle) {
            status = "free";
        } else if (state == writerReserved) {
            status = "reserved";
            if (showUsers)
                status += std::string(" by ") + w.getReservedBy().cString();
            status.append(1, ' ').append(timeLeft(w.reservationExpiry.load()));
        } else {
            if (state > writerReserved && state <= writerReading)
                status = busy[state];
            status.append(1, ' ').append(std::to_string(w.percentDone.load())).append(1, '%');
        }
        sendNumbered(199,
                     new String(emptyString.append(i + 1)
                                    ->append(" ")
                                    ->append(&theConfig.writers[i].name)
                                    ->append(" ")
                                    ->append(status.c_str())),
                     10);
    }
}
