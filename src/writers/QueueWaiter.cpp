#include "writers/QueueWaiter.h"

#include "foundation/Log.h"
#include "writers/Queue.h"

int QueueWaiter::waitForService(Queue* queue, int maxRank, int ticket) {
    theLog.log(2, emptyString.append("Server::waitForService ")->append(maxRank));
    int rank = queue->getRank(ticket);
    int lastReported = rank + 1;
    int cancelled = 0;
    while (rank > maxRank) {
        if (rank < lastReported) {
            theLog.log(3, emptyString.append("Server::waitForService")
                              ->append(" until ")
                              ->append(maxRank + 1)
                              ->append(" now ")
                              ->append(rank + 1));
            rankHint(rank - maxRank);
        }
        cancelled = cancelTest();
        lastReported = rank;
        rank = queue->getRank(ticket);
        if (rank <= maxRank)
            break;
        if (cancelled != 0) {
            theLog.log(2, "Server::waitForService cancelled");
            return cancelled;
        }
    }
    if (cancelled != 0) {
        theLog.log(2, "Server::waitForService cancelled");
        return cancelled;
    }
    theLog.log(2, emptyString.append("Server::waitForService ")
                      ->append(rank)
                      ->append(" <= ")
                      ->append(maxRank));
    return 0;
}
