/*
 * Provides the text, number, output, timing and file I/O helpers of the emulator. Parsers return
 * false and leave the caller's variable alone when the text is unusable. Output runs through
 * vprint, which orders stdout and stderr against each other. Throttle compares the bytes moved so
 * far with a monotonic clock and sleeps off the difference, while the I/O loops carry on after
 * partial transfers and interrupted calls.
 */
#include "Util.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The size test comes first because the subtraction would wrap around for a suffix longer than the
// text.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A path ending in a slash gives an empty name.
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string trimRight(const std::string& s) {
    size_t end = s.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Empty fields are kept: "a,,b" gives three parts, and an empty text gives one empty part.
std::vector<std::string> split(const std::string& s, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(separator, start);
        // For the last part pos is npos, so the count is huge and substr cuts it at the end of the
        // text.
        parts.push_back(s.substr(start, pos - start));
        if (pos == std::string::npos)
            return parts;
        start = pos + 1;
    }
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string result;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0)
            result += separator;
        result += parts[i];
    }
    return result;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    for (const std::string& s : list)
        if (s == item)
            return true;
    return false;
}

bool parseNumber(const std::string& text, long long& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    // Anything left after the digits fails the parse, so "12x" is refused rather than read as 12.
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

bool parseSize(const std::string& text, long long& bytes) {
    if (text.empty())
        return false;
    long long unit = 1;
    std::string digits = text;
    switch (text.back()) {
    case 's':
    case 'S':
        unit = sectorBytes;
        break;
    case 'k':
    case 'K':
        unit = 1024;
        break;
    case 'm':
    case 'M':
        unit = 1024 * 1024;
        break;
    case 'g':
    case 'G':
        unit = 1024LL * 1024 * 1024;
        break;
    case 'b':
    case 'B':
        unit = 1;
        break;
    default:
        // Zero marks a text without a unit letter, whose last character must stay; "b" also counts
        // single bytes but has a letter to remove. So "16s" gives 16 * 2048 = 32768, and "4096"
        // stays 4096.
        unit = 0;
        break;
    }
    if (unit != 0)
        digits.pop_back();
    else
        unit = 1;
    long long n;
    // A lone unit such as "k" leaves no digits and fails here.
    if (!parseNumber(digits, n) || n < 0)
        return false;
    bytes = n * unit;
    return true;
}

void vprint(FILE* stream, const char* format, va_list args) {
    // The other stream is flushed before printing and this one after, so text held in a buffer
    // cannot appear out of turn.
    fflush(stream == stdout ? stderr : stdout);
    vfprintf(stream, format, args);
    fflush(stream);
}

void out(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(stdout, format, args);
    va_end(args);
}

void err(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(stderr, format, args);
    va_end(args);
}

// There are 75 frames to a second and 4500 to a minute, and block 0 lies 150 frames in: lba 0
// gives 00:02:00.
std::string msf(long long lba, char frameSeparator) {
    long long frames = lba + 150;
    // Addresses before -150 wrap by 100 minutes: lba -151 becomes frame 449999, printed as
    // 99:59:74.
    if (frames < 0)
        frames += 450000;
    char text[32];
    snprintf(text, sizeof text, "%02lld:%02lld%c%02lld", frames / 4500, frames / 75 % 60,
             frameSeparator, frames % 75);
    return text;
}

long long rateFromEnvironment() {
    const char* text = getenv("QVBSIM_RATE");
    long long rate = 0;
    if (text == nullptr || !parseNumber(text, rate) || rate < 0)
        return 0;
    return rate;
}

// The monotonic clock does not jump when the system time is set, so only differences between two
// calls have a meaning.
double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepSeconds(double seconds) {
    if (seconds <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, and the loop
    // sleeps just that.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

Throttle::Throttle(long long kibPerSecond) : rate(kibPerSecond), startTime(now()) {}

// Sleeps until the total since construction is due, so time lost in one call is made up in later
// ones. At 1000 KiB/s, 2048000 bytes are due after 2 seconds; if 1.5 have passed, it sleeps 0.5.
void Throttle::account(long long bytes) {
    total += bytes;
    if (rate <= 0)
        return;
    double due = static_cast<double>(total) / (static_cast<double>(rate) * 1024.0);
    sleepSeconds(due - elapsed());
}

// Leaves the total alone, but the time slept still counts as elapsed for the next account call.
void Throttle::pause(long long bytes) const {
    if (rate > 0)
        sleepSeconds(static_cast<double>(bytes) / (static_cast<double>(rate) * 1024.0));
}

double Throttle::elapsed() const {
    return now() - startTime;
}

bool writeAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 also counts as failure, since retrying without progress could loop
        // forever.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Writes at an explicit offset and leaves the descriptor's file position unchanged; the offset
// advances with each partial write.
bool pwriteAll(int fd, const void* data, size_t length, long long offset) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = pwrite(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        offset += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

long long readFull(int fd, void* data, size_t length) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, p + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        // An error gives -1 even when earlier rounds have already filled part of the buffer.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long long>(done);
}
