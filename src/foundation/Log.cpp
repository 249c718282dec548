/*
 * Filters each message and makes it a single line before taking the lock; under the lock, write
 * folds repeats, adds the time stamp, and passes the line to the file and to the support text.
 * While no output is open, messages are dropped from both. The settings have a lock of their own,
 * and the signal handler path uses just the atomic fields, so it never waits. open(false) builds
 * its path from the directory that configure stored, so configure has to come first.
 */
#include "foundation/Log.h"

#include "foundation/Immortal.h"
#include "foundation/Path.h"
#include "foundation/Thread.h"

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
// Objects without a priority of their own are constructed later, so their constructors can already
// log.
__attribute__((init_priority(102))) Immortal<Log> logHolder;
} // namespace
Log& theLog = logHolder.value;

namespace {
constexpr int constructedMagic = 2411;
time_t systemClock() {
    return time(nullptr);
}

// The thread inside the writer; read before the lock is taken, so it is atomic.
std::atomic<Thread*> busy{nullptr};

// Set while this thread is in the writer, from before the lock is taken until after it
// is released: a signal handler that interrupts the writer (the broken-pipe message)
// must not wait for the lock its own thread holds.
thread_local bool insideWriter = false;

struct WriterScope {
    WriterScope() { insideWriter = true; }
    ~WriterScope() { insideWriter = false; }
};

} // namespace

Log::Log() : magic(constructedMagic), clock(&systemClock) {}

Log::~Log() {
    std::lock_guard<std::mutex> guard(lock);
    if (out != nullptr && out != stdout)
        fclose(out);
    setOut(nullptr);
    magic = 0;
}

void Log::setClock(Clock c) {
    std::lock_guard<std::mutex> guard(lock);
    clock = c != nullptr ? c : &systemClock;
}

// The threshold, debug categories, directory and clock stay as they were set.
void Log::closeForTest() {
    std::lock_guard<std::mutex> guard(lock);
    if (out != nullptr && out != stdout)
        fclose(out);
    setOut(nullptr);
    toStdout = false;
    openedAsFile = false;
    repeatCount = 0;
    lastMessage.assign("");
    lastLevel = 0;
    lastHour = 0;
    supportText.clear();
    headEnd = cutFrom = cutTo = supportLines = 0;
}

void Log::configure(const LogSettings& settings) {
    levelThreshold.store(settings.level);
    supportForm.store(settings.supportForm);
    std::lock_guard<std::mutex> guard(settingsLock);
    debugCategories = settings.debug;
    // A changed directory takes effect when the file is next opened: by open, reopen or the daily
    // change.
    logDir = stripTrailingSlashes(settings.logDir.cString());
}

bool Log::debugs(const char* category) const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return debugCategories.indexOf(category) >= 0;
}

void Log::setOut(FILE* file) {
    out = file;
    outFd.store(file != nullptr ? fileno(file) : -1);
}

namespace {
// Writes `value` as at least `width` decimal digits at `p`; returns the end.
char* digits(char* p, long value, int width) {
    // The digits arise lowest first and are then written in reverse: 7 with width 2 is stored as
    // '7', '0' and comes out as 07.
    char reversed[24];
    int n = 0;
    do {
        reversed[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 20);
    while (n < width)
        reversed[n++] = '0';
    while (n > 0)
        *p++ = reversed[--n];
    return p;
}
} // namespace

void Log::writeFromSignalHandler(const char* text, int level) {
    int fd = outFd.load();
    if (fd < 0 || (level > 1 && level > levelThreshold.load()))
        return;
    level = std::clamp(level, 1, 9);
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r is not async-signal-safe, so the offset stored with the last stamped line is
    // used (0 before the first). Example: 23:30 UTC is second 84600; with an offset of 7200 the
    // sum 91800 wraps to 5400, which prints as 013000.
    long secondsOfDay = ((now.tv_sec + utcOffset.load()) % 86400 + 86400) % 86400;
    char line[256];
    char* p = line;
    p = digits(p, secondsOfDay / 3600, 2);
    p = digits(p, secondsOfDay / 60 % 60, 2);
    p = digits(p, secondsOfDay % 60, 2);
    *p++ = ' ';
    *p++ = 'T';
    p = digits(p, Thread::currentNumber(), 5);
    *p++ = ' ';
    *p++ = 'L';
    *p++ = static_cast<char>('0' + level);
    *p++ = ' ';
    // One byte is kept free for the line feed; a longer text is cut.
    for (const char* t = text; *t != '\0' && p < line + sizeof line - 1; t++)
        *p++ = *t;
    *p++ = '\n';
    // Nothing more can be done about a failed write here.
    if (::write(fd, line, static_cast<size_t>(p - line)) < 0) {
    }
}

String Log::directory() const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return logDir;
}

String Log::logPath() const {
    std::lock_guard<std::mutex> guard(settingsLock);
    return String(joinPath(logDir.cString(), "log").c_str());
}

void Log::log(int level, const char* text) {
    // Static storage starts as zero, so a message logged before the constructor has run finds no
    // magic and is dropped.
    if (magic != constructedMagic)
        return;
    auto* s = new String(text);
    log(level, s);
}

void Log::log(int level, String* message) {
    if (magic != constructedMagic) {
        delete message;
        return;
    }
    int threshold = levelThreshold.load();
    bool support = supportForm.load();
    Thread* self = Thread::currentThread();
    // Levels up to 5 pass even above the threshold while the support text is wanted: with
    // threshold 1, a level 4 message goes there and not to the file. The mutex is not recursive,
    // so a message from the thread that is already writing must be dropped here or it would block
    // for ever.
    if ((level > threshold && !(support && level <= 5)) || insideWriter ||
        (self != nullptr && busy.load() == self)) {
        delete message;
        return;
    }
    std::string text;
    if (message != nullptr) {
        const char* p = message->cString();
        int n = message->length();
        text.reserve(n + 8);
        // Line feeds inside the message are replaced, so that one message stays one line of the
        // log.
        for (int i = 0; i < n; i++) {
            if (p[i] == '\n')
                text += "<br>";
            else
                text += p[i];
        }
    }
    text += '\n';
    delete message;

    {
        // The order of these two declarations matters: destructors run in reverse, so the flag is
        // cleared only after the lock is released.
        WriterScope scope;
        std::lock_guard<std::mutex> guard(lock);
        if (out == nullptr)
            return;
        busy.store(self);
        write(level, threshold, support, self, text);
        busy.store(nullptr);
        // The daily change may have failed to open the new file, so out is tested again.
        if (out != nullptr)
            fflush(out);
    }
}

void Log::write(int level, int threshold, bool support, Thread* self, const std::string& text) {
    // Only the text is compared, not the level. A repeat is just counted, and the count is written
    // when a different text arrives: "a" three times and then "b" gives "a", "repeated 2 times",
    // "b".
    if (lastMessage.equals(text.c_str())) {
        repeatCount++;
    } else {
        if (repeatCount > 0) {
            if (lastLevel <= threshold)
                fprintf(out, "repeated %d times\n", repeatCount);
            repeatCount = 0;
        }
        time_t now = clock();
        // Runs before the line is written, so that the first line after midnight goes to the new
        // file. It can leave out null, hence the test below.
        dailyChange(now);
        struct tm local;
        localtime_r(&now, &local);
        utcOffset.store(local.tm_gmtoff);
        char head[64];
        snprintf(head, sizeof head, "%02d%02d%02d T%05d L%d ", local.tm_hour, local.tm_min,
                 local.tm_sec, self != nullptr ? self->getThreadNumber() : 0, level);
        std::string line = head + text;
        if (out != nullptr && level <= threshold)
            fputs(line.c_str(), out);
        if (support) {
            supportText.append(line.data(), static_cast<int>(line.size()));
            supportLines++;
            // The first 200 lines form the head, which is kept for good. The cut begins at its
            // end, so headEnd and cutFrom move together until then.
            if (supportLines <= 200) {
                headEnd = cutFrom = cutTo = supportText.length();
                // This message ends the head early: the next line counts as number 201.
                if (text.rfind("waiting for request...", 0) == 0)
                    supportLines = 200;
            }
            if (supportLines == 600)
                cutTo = supportText.length();
            if (supportLines == 1000) {
                supportText.remove(cutFrom, cutTo);
                supportText.insert(cutFrom, "<-- cut -->\n");
                cutTo = supportText.length();
                supportLines = 600;
            }
        }
    }
    lastMessage.assign(text.c_str());
    lastLevel = level;
}

void Log::dailyChange(time_t now) {
    time_t then = now - 86400;
    struct tm yesterday;
    localtime_r(&then, &yesterday);
    // No timer is involved: the hour falling below that of the previous stamped line, as from 23
    // to 0, shows that midnight has passed. lastHour starts at 0, so the first line cannot trigger
    // it.
    if (levelThreshold.load() > 1 && yesterday.tm_hour < lastHour && out != nullptr && !toStdout) {
        std::string path = logPath().cString();
        char suffix[32];
        snprintf(suffix, sizeof suffix, "-%04d%02d%02d.txt", yesterday.tm_year + 1900,
                 yesterday.tm_mon + 1, yesterday.tm_mday);
        std::string name = path + suffix;
        fprintf(out, "End of %s\n", name.c_str());
        fclose(out);
        setOut(nullptr);
        std::string targetName = name;
        // If the dated name is taken, a letter is added at its end: ".txt" is followed by ".txta",
        // then ".txtb".
        if (pathExists(targetName)) {
            for (char letter = 'a'; letter <= 'z'; letter++) {
                targetName = name + letter;
                if (!pathExists(targetName))
                    break;
            }
        }
        rename(path.c_str(), targetName.c_str());
        // Opened for appending, so that if the rename failed the old content is continued and not
        // erased.
        setOut(fopen(path.c_str(), "a"));
    }
    lastHour = yesterday.tm_hour;
}

namespace {
std::string format(const char* fmt, va_list args) {
    char text[1024];
    // At most 1023 bytes are kept; a longer text is cut and still ends with a NUL.
    vsnprintf(text, sizeof text, fmt, args);
    return text;
}
} // namespace

void Log::logInfo(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = format(fmt, args);
    va_end(args);
    log(3, text.c_str());
}

void Log::logNotice(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string text = format(fmt, args);
    va_end(args);
    log(4, text.c_str());
}

void Log::logCategory(const char* category, const char* fmt, ...) {
    int threshold = levelThreshold.load();
    // Above 8 every category is logged without looking at the list. The message takes the
    // threshold as its own level, so it passes the filter in log whatever the threshold is.
    if (threshold <= 8 && !debugs(category))
        return;
    va_list args;
    va_start(args, fmt);
    std::string text = std::string(category) + " " + format(fmt, args);
    va_end(args);
    log(threshold, text.c_str());
}

void Log::logCategory(const char* category, String* text) {
    int threshold = levelThreshold.load();
    if (threshold <= 8 && !debugs(category)) {
        String::free(text);
        return;
    }
    // The text is copied before it is freed; it is freed on the early return as well, so the
    // caller must not use it afterwards.
    std::string line = std::string(category) + " " + (text != nullptr ? text->cString() : "<null>");
    String::free(text);
    log(threshold, line.c_str());
}

void Log::logError(String* message) {
    // log takes the same mutex and frees the message, so the lock for the error mark may be taken
    // only after it returns.
    log(1, message);
    std::lock_guard<std::mutex> guard(lock);
    supportText.insert(supportText.length(), "--> error\n");
}

String* Log::takeSupportText() {
    std::lock_guard<std::mutex> guard(lock);
    auto* result = new String(supportText);
    supportText.remove(headEnd, supportText.length());
    cutFrom = cutTo = headEnd;
    // Counting resumes right behind the head, so the next line is number 201 again. If the head
    // was not yet full, the count stays and the head goes on growing. The caller owns the returned
    // String.
    if (supportLines > 200)
        supportLines = 200;
    return result;
}

void Log::open(bool stdoutWanted) {
    // logPath takes settingsLock; it is done before lock is taken, so the file name is ready and
    // the writer is held up for less time.
    String path = stdoutWanted ? String("") : logPath();
    std::lock_guard<std::mutex> guard(lock);
    if (out != nullptr && out != stdout)
        fclose(out);
    toStdout = stdoutWanted;
    openedAsFile = !stdoutWanted;
    setOut(stdoutWanted ? stdout : fopen(path.cString(), "a"));
}

void Log::reopen() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!openedAsFile)
            return;
    }
    String path = logPath();
    std::lock_guard<std::mutex> guard(lock);
    // Asked again, because open or closeForTest may have run in another thread while the path was
    // built without the lock.
    if (!openedAsFile)
        return;
    if (out != nullptr)
        fclose(out);
    setOut(fopen(path.cString(), "a"));
}

bool Log::isOpen() {
    std::lock_guard<std::mutex> guard(lock);
    return out != nullptr;
}
