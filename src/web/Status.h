#pragma once

#include "foundation/String.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The little process-wide state the status pages need — the recent recordings (a
// ring of finished table rows) and the totals — and the HTML fragments that page
// serving puts into the status page. The fragments read the configuration, the
// spool store counters and the writer status table as snapshots, without their locks.
class Status {
public:
    static constexpr int historySize = 100;
    // History file lines longer than this are cut; the rest of such a line is dropped.
    static constexpr int maxLineLength = 4095;

    Status() = default;
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    // Reads the history file (logDir + "/sessions") once, registers the feed from the
    // job record and, when statusPortNo is set, starts the status server thread.
    void startStatus();
    // Fills the history from a history file; a missing file leaves it as it is. What
    // it reads counts as earlier sessions in the totals.
    void readHistory(const char* path);
    // One finished session; size in KB. The texts are stored HTML-escaped.
    void addSession(const char* date, const char* time, const char* user, long long sizeKB,
                    const char* result, const char* text1, const char* text2, const char* text3,
                    const char* text4);
    // One line in the words of the history file (see protocol/History.h); false when
    // its size word is not a number.
    bool addHistoryLine(const char* line);

    // A row of the history as figures, for programs (/status.json): the texts as
    // recorded, not escaped; the user as recorded, whatever showUsers says.
    struct Job {
        int number = 0;
        std::string date;
        std::string time;
        std::string user;
        long long sizeKB = 0;
        std::string kind; // the job type word of the history file; empty when not known
        std::string result;
        std::string texts[4];
    };
    // The newest `count` jobs of the history, newest first.
    std::vector<Job> recentJobs(int count);

    // Page fragments; each a new heap String owned by the caller.
    String* connectionsTable();
    String* sessionsTable();
    String* statisticsTable();
    String* storeTable();
    String* writerStatusTable();
    String* configErrorBox();
    String* aboutPage();

    // The figures of the statistics table: recordings that succeeded and MB written
    // since the start, and before it (from the history file).
    struct Totals {
        int sessionsOK = 0;
        int earlierSessionsOK = 0;
        long long mbWritten = 0;
        long long earlierMBWritten = 0;
    };
    Totals totals();

    // Back to the state after construction (tests load several histories).
    void clear();

private:
    void addJob(Job job);

    // Guards history, jobs, historyCount, historyStart and the counters. Taken with no
    // other lock held; nothing is called while it is held.
    std::mutex lock;
    std::unique_ptr<String> history[historySize];
    // The same rows as figures, at the same places of the ring.
    Job jobs[historySize];
    int historyCount = 0;
    int historyStart = 0;
    int rowNumber = 0;
    int sessionsOK = 0;
    long long mbWritten = 0;
    int earlierSessionsOK = 0;
    long long earlierMBWritten = 0;
};

// The one status object of the process; it lives as long as the process.
extern Status& theStatus;
