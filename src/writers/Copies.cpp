// Parallel copies: the copies of one session share a counter, and every drive able to
// write them takes copies from it, the session thread on one drive and a worker
// thread on each further one.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Server.h"
#include "spool/Session.h"
#include "writers/Worker.h"
#include "writers/WriterQueues.h"
#include "writers/WriterStatus.h"
#include "writers/WriterTicket.h"

#include <algorithm>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

namespace {
// Guards copiesRemaining of every session; taken with no other lock held.
std::mutex copyLock;
} // namespace

void Server::burnCopies() {
    requireSession();
    copiesDone = 0;
    {
        std::lock_guard<std::mutex> guard(copyLock);
        copiesRemaining = options.copies;
    }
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
    int n = std::min(capable, options.copies);
    workerDone = std::make_unique<std::atomic<int>[]>(static_cast<size_t>(std::max(n, 1)));
    int ticket = sessionNumber * 100;
    for (int i = 1; i < n; i++) {
        workerDone[i] = 0;
        auto* worker = new Worker(this, ticket + i);
        if (worker->start() != 0) {
            theLog.log(1, emptyString.append("worker ")
                              ->append(ticket + i)
                              ->append(": cannot start the thread"));
            delete worker;
            workerDone[i] = 1;
        }
    }
    Exception* failure = nullptr;
    try {
        copyTask(ticket);
    } catch (Exception* e) {
        failure = e;
    }
    // The workers use this session: it must outlive every one of them.
    for (int i = 1; i < n; i++)
        while (workerDone[i].load() == 0)
            sleep(1);
    if (failure != nullptr)
        throw failure;
    sendOK("cdrecord success");
}

bool Server::takeCopy() {
    std::lock_guard<std::mutex> guard(copyLock);
    if (copiesRemaining <= 0)
        return false;
    copiesRemaining--;
    return true;
}

void Server::Worker::run() {
    try {
        session->copyTask(ticket);
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog.log(5, emptyString.append("worker ")->append(ticket)->append(": ")->append(
                          e->getMessage()));
    } catch (const char* text) {
        theLog.log(5, emptyString.append("worker ")->append(ticket)->append(": ")->append(text));
    }
    theLog.log(5, emptyString.append("worker ")->append(ticket)->append(" ready"));
    session->workerDone[ticket % 100] = 1;
}

void Server::copyTask(int number) {
    WriterTicket ticket(number);
    MediumRules rules = mediumRules();
    ticket.join(rules.medium.cString(), options.speed);
    reserveDevice(ticket);
    int d = ticket.drive();
    writerStatus[d].startTime = static_cast<int>(time(nullptr));
    Exception* failure = nullptr;
    try {
        writeCopies();
    } catch (Exception* e) {
        failure = e;
    }
    ejectWhenDone();
    writerStatus[d].state = writerIdle;
    if (theConfig.removeSessions && !theConfig.imageOnTheFly) {
        int fd = open(theConfig.writers[d].imageFile.cString(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    }
    ticket.release();
    if (failure != nullptr)
        throw failure;
}
