#pragma once

#include "foundation/String.h"
#include "foundation/StringBuffer.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

class Thread;

// What the log takes from the configuration; the configuration hands it over
// whenever it is loaded or reloaded.
struct LogSettings {
    int level = 1;           // the threshold (item "logLevel")
    bool supportForm = true; // keep the support excerpt down to level 5 (item "supportForm")
    String debug;            // the debug categories (item "debug")
    String logDir;           // holds the file "log" (item "logDir")
};

// The process-wide log: numbered levels against the threshold `logLevel`,
// folding of repeated messages, a new file after midnight, and the in-memory
// excerpt that support requests carry.
class Log {
public:
    Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log();

    // Takes ownership of `message` and always frees it.
    void log(int level, String* message);
    void log(int level, const char* text);
    void logInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logNotice(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void logCategory(const char* category, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    void logCategory(const char* category, String* text);
    void logError(String* message);
    // For signal handlers: writes one line of `level` (1 to 9) in the log's format to
    // its descriptor with write(2) alone, without the lock and without allocating
    // (async-signal-safe); a level above the threshold writes nothing, except level 1.
    void writeFromSignalHandler(const char* text, int level = 1);
    // The whole excerpt; afterwards only its head is kept.
    String* takeSupportText();

    void configure(const LogSettings& settings);
    int getLevel() const { return levelThreshold.load(); }
    // Whether `category` is among the debug categories.
    bool debugs(const char* category) const;
    // The log directory, trailing "/" removed (child programs keep their markers there).
    String directory() const;

    void open(bool toStdout);
    void reopen();
    bool isOpen();

    // The clock of the time stamps and of the daily change; tests set their own.
    using Clock = time_t (*)();
    void setClock(Clock clock);
    // Forgets the open file and all state (tests only).
    void closeForTest();

private:
    String logPath() const;
    // Replaces `out` (under the lock), keeping outFd in step.
    void setOut(FILE* file);
    // Steps of the writer that run under the lock.
    void write(int level, int threshold, bool support, Thread* self, const std::string& text);
    void dailyChange(time_t now);
    void appendSupport(const char* line, const String& sanitised);

    // Read by every thread without a lock.
    std::atomic<int> levelThreshold{1};
    std::atomic<bool> supportForm{true};
    // Guards debugCategories and logDir; taken alone or with `lock` held, never the other
    // way round.
    mutable std::mutex settingsLock;
    String debugCategories;
    String logDir;

    // The descriptor of `out` (-1 when closed) and the local time's offset from UTC in
    // seconds, for writeFromSignalHandler; stored under `lock`.
    std::atomic<int> outFd{-1};
    std::atomic<long> utcOffset{0};

    // Guards every field below. The thread inside the writer is kept apart (in Log.cpp)
    // because it is read before the lock is taken: its messages are dropped.
    std::mutex lock;
    int repeatCount = 0;
    String lastMessage;
    int lastLevel = 0;
    int lastHour = 0;
    FILE* out = nullptr;
    bool toStdout = false;
    StringBuffer supportText{8192, 8192};
    int headEnd = 0;
    int cutFrom = 0;
    int cutTo = 0;
    int supportLines = 0;
    int magic;
    bool openedAsFile = false; // open(false) was called: reopen tries again after a failure
    Clock clock;
};

extern Log& theLog;
