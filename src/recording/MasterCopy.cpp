// "burnCopy": copies of a master disc from a reader drive, with cdrdao or cdrecord for
// CDs and with growisofs for DVDs.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "recording/Cdrecord.h"
#include "writers/HeldDrive.h"
#include "writers/WriterQueues.h"
#include "writers/WriterStatus.h"
#include "writers/WriterTicket.h"

#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>

void Server::cmdBurnCopy(CommandLine&) {
    if (!theConfig.getActiveBoolean("copySupport") || !theConfig.cdReaderFound)
        throw new Exception("not supported");
    copyFromMaster();
}

void Server::ejectSourceReader() {
    if (sourceReader < 0 || sourceReader >= theConfig.writerCount)
        throw new Exception("Internal error: Has no reader");
    Cdrecord eject(sourceReader, nullptr);
    eject.addArg("-eject");
    eject.execute();
}

bool Server::masterPresent() {
    Cdrecord inquiry(sourceReader, nullptr);
    inquiry.addArg("-inq");
    inquiry.addArg("-V");
    return inquiry.execute() == 0 && inquiry.testUnitReadyPassed();
}

void Server::waitForMaster(HeldDrive& writerDrive, HeldDrive& readerDrive) {
    // Polled like the writer's medium, until the reader's reservation runs out. The
    // wait has a reservation time of its own: it may follow a long write.
    readerDrive.status().reservationExpiry =
        static_cast<int>(time(nullptr)) + 60 * theConfig.waitForCD;
    bool cancelled = false;
    while (!masterPresent()) {
        if (cancelled)
            throw new Exception("reservation cancelled");
        if (readerDrive.status().reservationExpiry.load() < time(nullptr))
            throw new Exception("reservation timeout");
        if (offline || in == nullptr || Thread::currentThread() != ownerThread) {
            sleep(5);
        } else {
            bool ready = in->waitForInput(5000);
            cancelled = filterCancel(&writerDrive, ready);
        }
    }
}

void Server::copyMasterOnce(HeldDrive& writerDrive, HeldDrive& readerDrive, int copy) {
    WriterStatus& writer = writerDrive.status();
    WriterStatus& reader = readerDrive.status();
    const char* tool = "cdrecord";
    std::string letters = "C";
    try {
        writerDrive.writes = true;
        waitForMedium(writerDrive);
        waitForMaster(writerDrive, readerDrive);
        noteJobStarted(writerDrive, WriterEntry::growisofsMedium(writer.medium.mediumType.cString())
                                        ? "CD"
                                        : "C");
        theLog.log(5, "Choosing command...");
        if (WriterEntry::growisofsMedium(writer.medium.mediumType.cString())) {
            tool = "growisofs";
            sendInfo("HINT", "%s", "cdrecord started");
            reader.state = writerReading;
            theLog.log(5, emptyString.append("Choosing command... ")->append(tool));
            writerDrive.dvdSource = 0;
            writeDVD(writerDrive);
            letters += writer.medium.mediumType.startsWith("BD") ? "B" : "D";
            if (options.verify)
                verify(writerDrive);
        } else {
            if (options.blankTOC) {
                sendInfo("HINT", "%s", "blanking TOC");
                run_cdrecordBlank(writerDrive, "fast");
            }
            sendInfo("HINT", "%s", "cdrecord started");
            reader.state = writerReading;
            if (theConfig.getActiveBoolean("cdrdao")) {
                tool = "cdrdao";
                run_cdrdaoCopy(writerDrive);
                // An audio master is copied but not verified.
                if (options.verify && writer.medium.dataFirstTrack.load() != 0)
                    verify(writerDrive);
            } else {
                run_cdrecordCopy(writerDrive);
                if (options.verify)
                    verify(writerDrive);
            }
        }
        writeJobRecord(writerDrive, letters.c_str(), new String("OK"));
        try {
            ejectMedium(writerDrive);
        } catch (Exception* e) {
            delete e;
        }
        String* text = emptyString.append(tool)->append(" success");
        if (options.copies > 1)
            text = text->append(" (copy ")->append(copy + 1)->append(")");
        theLog.log(3, text);
    } catch (Exception* e) {
        try {
            readTOC(writerDrive);
        } catch (Exception* again) {
            delete again;
        }
        writeJobRecord(writerDrive, letters.c_str(), new String(e->getMessage()));
        theLog.logError(new String(e->getMessage()));
        throw;
    }
}

void Server::copyFromMaster() {
    WriterTicket writerTicket;
    WriterTicket readerTicket = WriterTicket::readerFor(writerTicket);
    // Verification and the DVD write look at the reader only while the copy runs.
    struct ReaderReset {
        int& reader;
        ~ReaderReset() { reader = -1; }
    } readerReset{sourceReader};
    // One drive cannot be reader and writer at once: a reader ticket at the front of
    // the only writer's queue would keep the writer's ticket waiting behind it for ever.
    // So the reader is never taken from the only drive that can write the copy, and
    // without another drive that reads CDs there is nothing to copy from.
    MediumRules rules = mediumRules();
    WriterQueues* queues = readerTicket.queues();
    int onlyWriter =
        queues != nullptr ? queues->onlyCapable(rules.medium.cString(), options.speed) : -1;
    if (onlyWriter >= 0) {
        int readers = queues->countCapable("CD", 1);
        if (theConfig.writers[onlyWriter].speedFor("CD") >= 1)
            readers--;
        if (readers == 0)
            throw new Exception("not supported");
    }
    try {
        readerTicket.join("CD", 1, onlyWriter);
        HeldDrive& reader = *reserveDevice(readerTicket);
        sourceReader = reader.index();
        ejectSourceReader();

        writerTicket.join(mediumRules().medium.cString(), options.speed);
        HeldDrive& writer = *reserveDevice(writerTicket);
        writer.status().startTime = static_cast<int>(time(nullptr));
        sendInfo("INFO", "Please insert the master CD into the drive No. %d (%s)!",
                 sourceReader + 1, reader.entry().name.cString());
        for (int i = 0; i < options.copies; i++)
            copyMasterOnce(writer, reader, i);
        ejectSourceReader();
        sendOK("cdrecord success");
        writerTicket.release();
        readerTicket.release();
    } catch (Exception* e) {
        HeldDrive* writer = writerTicket.heldDrive();
        if (writer != nullptr && writer->status().state.load() != writerIdle) {
            try {
                if (noDisc(*writer, 0) == 0)
                    ejectMedium(*writer);
            } catch (Exception* again) {
                delete again;
            }
        }
        if (readerTicket.drive() >= 0) {
            try {
                ejectSourceReader();
            } catch (Exception* again) {
                delete again;
            }
        }
        // The tickets set both drives idle and leave every queue as they go.
        throw;
    }
}
