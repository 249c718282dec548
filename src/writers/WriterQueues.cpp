#include "writers/WriterQueues.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

#include <cstring>
#include <string>

std::atomic<WriterQueues*> theWriterQueues{nullptr};

namespace {
std::atomic<int> queueLengths[maxWriters];
} // namespace

int WriterQueues::queued(int drive) {
    return drive >= 0 && drive < maxWriters ? queueLengths[drive].load() : 0;
}

void WriterQueues::publishLengths() {
    for (int i = 0; i < maxWriters; i++)
        queueLengths[i].store(i < numOfQueues ? queues[static_cast<size_t>(i)]->size() : 0);
}

WriterQueues::WriterQueues() : numOfQueues(theConfig.writerCount) {
    for (int i = 0; i < numOfQueues; i++)
        queues.push_back(std::make_unique<Queue>());
    theLog.log(5, emptyString.append("numOfQueues = ")->append(numOfQueues));
    std::string list;
    for (int i = 0; i < numOfQueues; i++) {
        if (!list.empty())
            list += " ";
        list += theConfig.writers[i].dev.cString();
    }
    theLog.log(1, emptyString.append("CD-writer used: \"")->append(list.c_str())->append("\""));
    std::lock_guard<std::mutex> guard(lock);
    publishLengths();
}

bool WriterQueues::capable(int drive, const char* type, int speed) {
    return theConfig.writers[drive].speedFor(type) >= speed;
}

int WriterQueues::enqueueFor(int ticket, const char* mediumType, int speed, int leftOut) {
    const char* type = mediumType != nullptr && *mediumType != '\0' ? mediumType : "CD-R";
    if (speed == 0)
        speed = 1;
    int joined = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < numOfQueues; i++) {
            if (i == leftOut || !capable(i, type, speed))
                continue;
            queues[static_cast<size_t>(i)]->enqueue(ticket);
            joined++;
        }
        publishLengths();
    }
    if (joined == 0)
        throw unavailable(type, speed);
    return joined;
}

Exception* WriterQueues::unavailable(const char* mediumType, int speed) {
    const char* type = mediumType != nullptr && *mediumType != '\0' ? mediumType : "CD-R";
    return new Exception(emptyString.append("No ")
                             ->append(speed == 0 ? 1 : speed)
                             ->append("x ")
                             ->append(type)
                             ->append(" writer available!"));
}

int WriterQueues::rankOf(int ticket) {
    std::lock_guard<std::mutex> guard(lock);
    int best = capacity;
    for (int i = 0; i < numOfQueues; i++) {
        int rank = queues[static_cast<size_t>(i)]->rankOf(ticket);
        theLog.logCategory("WriterQueues", "getRank queue = %d rank = %d", i, rank);
        if (rank < best)
            best = rank;
    }
    return best;
}

int WriterQueues::claim(int ticket) {
    std::lock_guard<std::mutex> guard(lock);
    int chosen = -1;
    for (int i = 0; i < numOfQueues; i++) {
        Queue& queue = *queues[static_cast<size_t>(i)];
        if (chosen < 0 && queue.rankOf(ticket) == 0)
            chosen = i;
        else
            queue.remove(ticket);
    }
    publishLengths();
    return chosen;
}

void WriterQueues::remove(int ticket) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& queue : queues)
        queue->remove(ticket);
    publishLengths();
}

int WriterQueues::countCapable(const char* mediumType, int speed) {
    int last = -1;
    return capableDrives(mediumType, speed, last);
}

int WriterQueues::onlyCapable(const char* mediumType, int speed) {
    int last = -1;
    return capableDrives(mediumType, speed, last) == 1 ? last : -1;
}

int WriterQueues::capableDrives(const char* mediumType, int speed, int& last) {
    const char* type = mediumType != nullptr && *mediumType != '\0' ? mediumType : "CD-R";
    if (speed == 0)
        speed = 1;
    std::lock_guard<std::mutex> guard(lock);
    int count = 0;
    for (int i = 0; i < numOfQueues; i++) {
        if (capable(i, type, speed)) {
            count++;
            last = i;
        }
    }
    return count;
}

void WriterQueues::rebuild() {
    auto* fresh = new WriterQueues();
    delete theWriterQueues.exchange(fresh);
}
