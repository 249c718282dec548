// Parallel copies: the copies of one session share a counter, and every drive able to
// write them takes copies from it, the session thread on one drive and a worker
// thread on each further one.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Server.h"
#include "spool/Session.h"
#include "writers/CopyJob.h"
#include "writers/HeldDrive.h"
#include "writers/Worker.h"
#include "writers/WriterQueues.h"
#include "writers/WriterStatus.h"
#include "writers/WriterTicket.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

void Server::burnCopies() {
    requireSession();
    jobTracks.clear();
    for (std::unique_ptr<String> item(session->firstItem()); item != nullptr;
         item.reset(session->nextItem()))
        jobTracks.emplace_back(*item);
    if (jobTracks.empty())
        throw new Exception("empty session");
    jobStartTime = time(nullptr);

    WriterQueues* queues = theWriterQueues.load();
    MediumRules rules = mediumRules();
    int capable =
        queues != nullptr ? queues->countCapable(rules.medium.cString(), options.speed) : 0;
    CopyJob job(options.copies);
    int n = std::min(capable, options.copies);
    for (int i = 1; i < n; i++) {
        auto* worker = new Worker(this, &job);
        if (worker->start() != 0) {
            theLog.log(1, "worker: cannot start the thread");
            delete worker;
            job.taskEnded();
        }
    }
    job.taskStarted();
    try {
        WriterTicket ticket;
        copyTask(job, ticket);
    } catch (Exception* e) {
        job.failed(e);
    }
    job.taskEnded();
    // The workers use this session and the job: both must outlive every one of them.
    job.waitForTasks();
    if (Exception* failure = job.outcome())
        throw failure;
    sendOK("cdrecord success");
}

Server::Worker::Worker(Server* session, CopyJob* job) : session(session), job(job) {
    job->taskStarted();
}

void Server::Worker::run() {
    int number = 0;
    try {
        WriterTicket ticket;
        number = ticket.number();
        session->copyTask(*job, ticket);
    } catch (Exception* e) {
        // Not only a log line: the failure is the job's, and its reply tells it.
        theLog.log(5, emptyString.append("worker ")->append(number)->append(": ")->append(
                          e->getMessage()));
        job->failed(e);
    } catch (const char* text) {
        theLog.log(5, emptyString.append("worker ")->append(number)->append(": ")->append(text));
        job->failed(new Exception("%s", text));
    }
    theLog.log(5, emptyString.append("worker ")->append(number)->append(" ready"));
    // The last thing the worker does with the job: the session may end it right after.
    job->taskEnded();
}

void Server::copyTask(CopyJob& job, WriterTicket& ticket) {
    MediumRules rules = mediumRules();
    ticket.join(rules.medium.cString(), options.speed);
    // A drive that the other drives made unnecessary is not waited for.
    HeldDrive* drive = reserveDevice(ticket, [&job] { return !job.wanted(); });
    if (drive == nullptr)
        return;
    drive->status().startTime = static_cast<int>(time(nullptr));
    Exception* failure = nullptr;
    try {
        writeCopies(*drive, job);
    } catch (Exception* e) {
        failure = e;
    }
    ejectWhenDone(*drive);
    if (theConfig.removeSessions && !theConfig.imageOnTheFly) {
        int fd = open(drive->entry().imageFile.cString(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    ticket.release();
    if (failure != nullptr)
        throw failure;
}
