#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

// Small helpers shared by the personalities of the drive emulator.

constexpr long long sectorBytes = 2048;
constexpr long long audioFrameBytes = 2352;

bool startsWith(const std::string& s, const std::string& prefix);
bool endsWith(const std::string& s, const std::string& suffix);
std::string baseName(const std::string& path);
std::string trimRight(const std::string& s);
std::vector<std::string> split(const std::string& s, char separator);
std::string join(const std::vector<std::string>& parts, const std::string& separator);
bool contains(const std::vector<std::string>& list, const std::string& item);

// Whole decimal number; false when the text is not one.
bool parseNumber(const std::string& text, long long& value);
// cdrecord size syntax: a number with an optional unit (s sectors, k, m, g; plain bytes).
bool parseSize(const std::string& text, long long& bytes);

// Text printed to a stream with the other stream flushed first, so that merged
// output keeps its order.
void out(const char* format, ...) __attribute__((format(printf, 1, 2)));
void err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vprint(FILE* stream, const char* format, va_list args);

// Minutes:seconds/frames of an absolute block address (lead-in offset included).
std::string msf(long long lba, char frameSeparator = ':');

// KiB/s per 1x speed from QVBSIM_RATE; 0 means no throttling.
long long rateFromEnvironment();

// Paces data transfers to `kibPerSecond`; does nothing for 0.
class Throttle {
public:
    explicit Throttle(long long kibPerSecond);
    void account(long long bytes);
    // Sleeps as long as moving `bytes` takes at the rate.
    void pause(long long bytes) const;
    double elapsed() const;

private:
    long long rate;
    long long total = 0;
    double startTime;
};

double now();
void sleepSeconds(double seconds);

// Whole-buffer I/O that retries short transfers and EINTR; false on failure.
bool writeAll(int fd, const void* data, size_t length);
bool pwriteAll(int fd, const void* data, size_t length, long long offset);
// Reads up to `length` bytes, fewer only at end of input; -1 on error.
long long readFull(int fd, void* data, size_t length);
