#include "recording/DvdToolOutput.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "writers/WriterStatus.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

bool startsWith(const char* line, const char* prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

bool contains(const char* line, const char* text) {
    return strstr(line, text) != nullptr;
}

// Byte and block counts of a DVD are far below this; a larger number in a line is
// no count the figures below could be computed from without overflowing.
constexpr long long maxCount = 1LL << 50;

bool plausibleCount(long long n) {
    return n >= 0 && n <= maxCount;
}

} // namespace

DvdToolOutput::DvdToolOutput(WriterStatus& writer, WriterStatus* reader, HintSink hint,
                             int writingSilence, int leadOutSilence)
    : writer(writer), reader(reader), hint(std::move(hint)),
      writingSeconds(writingSilence > 0 ? writingSilence : lineTimeout),
      leadOutSeconds(leadOutSilence > 0 ? leadOutSilence : leadOutTimeout) {}

void DvdToolOutput::percent(double value) {
    // Only 0 to 100 makes sense; anything else (a garbled line) must not reach the
    // integer fields as an out-of-range conversion.
    if (!(value >= 0))
        value = 0;
    if (value > 100)
        value = 100;
    char text[64];
    snprintf(text, sizeof text, "%s %f", "percentDone", value);
    hint(text);
    writer.percentDone = static_cast<int>(value);
    if (reader != nullptr)
        reader->percentDone = static_cast<int>(value);
}

bool DvdToolOutput::byteProgress(const char* line, long long& done) {
    long long total = 0;
    if (sscanf(line, "%lld/%lld", &done, &total) != 2 || total <= 0 || !plausibleCount(done) ||
        !plausibleCount(total))
        return false;
    // In KiB, so that the product stays far from the limit; a total below one KiB
    // would divide by zero there and is taken in bytes.
    long long value = total / 1024 > 0 ? (done / 1024 * 100) / (total / 1024) : done * 100 / total;
    percent(static_cast<double>(value));
    return true;
}

void DvdToolOutput::growisofsLine(const char* line, const char* device) {
    if (startsWith(line, ":-( unable to open64("))
        throw new Exception(emptyString.append("unable to open ")->append(device));
    if (startsWith(line, ":-(") && contains(line + 1, "aborting..."))
        throw new Exception("%s", line);
    errorLine(line);
    if (contains(line, "you most likely want to use -Z option"))
        throw new Exception("%s", line);
    if (contains(line, "reloading tray"))
        trayReloaded = true;
    if (contains(line, "writing lead-out") || contains(line, "closing session")) {
        inLeadOut = true;
        writer.percentDone = 0;
        writer.state = writerFixating;
        hint("fixating");
    }
    const char* option = strstr(line, " -C ");
    int last = 0;
    int next = 0;
    if (option != nullptr && sscanf(option, " -C %d,%d", &last, &next) == 2 && next >= 0) {
        // The multi-session numbers growisofs hands to mkisofs: the new session starts
        // at `next`, and mkisofs counts its percentages from there.
        writer.medium.blocksCurrent = writer.medium.blocksTotal - next;
        basePercent = -1.0;
        theLog.log(2, emptyString.append(next / 512)->append(" MB already in use"));
    }
    long long done = 0;
    if (byteProgress(line, done))
        writer.medium.blocksRemaining = static_cast<int>(writer.medium.blocksTotal - done / 2048);

    const char* p = line;
    while (*p == ' ')
        p++;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return;
    char* end = nullptr;
    long long n = strtoll(p, &end, 10);
    if (!plausibleCount(n))
        return;
    if (startsWith(end, " extents written")) {
        hint("percentDone 100");
        writer.medium.writtenExtents = static_cast<int>(2 * n);
        writer.medium.blocksRemaining = static_cast<int>(writer.medium.blocksTotal - n);
        theLog.log(
            2,
            emptyString.append("mkisofs extentsWritten = ")->append(2 * n / 1024)->append(" MB"));
    }
    if (*end == ' ') {
        char text[64];
        snprintf(text, sizeof text, "KByte %lld", 2 * n);
        hint(text);
    } else if (*end == '.') {
        // mkisofs progress such as " 12.34% done"; after a " -C " line the first value
        // is where the new session began.
        double value = strtod(line, nullptr);
        if (basePercent < 0)
            basePercent = value;
        if (basePercent < 100)
            value = (value - basePercent) * 100 / (100 - basePercent);
        percent(value);
    }
}

void DvdToolOutput::errorLine(const char* line) {
    if (startsWith(line, ":-( ") || startsWith(line, ":-[ "))
        errorText.assign(line + 4);
    else if (startsWith(line, "FATAL: "))
        errorText.assign(line + 7);
}

void DvdToolOutput::blankLine(const char* line) {
    errorLine(line);
    long long done = 0;
    byteProgress(line, done);
}

void DvdToolOutput::formatLine(const char* line) {
    float value = 0;
    if (sscanf(line, "* formatting %f", &value) == 1)
        percent(value);
}

namespace {

// The "N" of a "N*2KB" or "N*2048=..." figure after the label, or -1.
long long blocksAfter(const char* line, const char* label) {
    const char* at = strstr(line, label);
    if (at == nullptr)
        return -1;
    at += strlen(label);
    while (*at == ' ' || *at == '\t' || *at == ':')
        at++;
    if (!isdigit(static_cast<unsigned char>(*at)))
        return -1;
    char* end = nullptr;
    long long n = strtoll(at, &end, 10);
    return *end == '*' && plausibleCount(n) ? n : -1;
}

// The profile names as "Mounted Media:" shows them, most specific first: "DVD-RAM"
// and "DVD-R Dual Layer" also contain "DVD-R", "BD-RE" contains "BD-R".
const std::pair<const char*, const char*> mountedMedia[] = {{"1Ah, DVD+RW", "DVD+RW"},
                                                            {"DVD+R Double Layer", "DVD+R-DL"},
                                                            {"1Bh, DVD+R", "DVD+R"},
                                                            {"DVD-RAM", "DVD-RAM"},
                                                            {"DVD-R Dual Layer", "DVD-R-DL"},
                                                            {"DVD-RW", "DVD-RW"},
                                                            {"DVD-R", "DVD-R"},
                                                            {"BD-RE", "BD-RE"},
                                                            {"BD-R", "BD-R"}};

} // namespace

void DvdToolOutput::mediainfoLine(const char* line) {
    if (contains(line, "Mounted Media:")) {
        for (const auto& [profile, type] : mountedMedia) {
            if (contains(line, profile)) {
                writer.medium.mediumType.assign(type);
                break;
            }
        }
    } else if (contains(line, "Disc status:")) {
        if (contains(line, "blank"))
            blank = 1;
    } else if (contains(line, "Track State:")) {
        if (trackStates++ == 0 && contains(line, "blank"))
            blank = 1;
    } else if (long long n = blocksAfter(line, "Track Start Address"); n >= 0) {
        trackStart = n;
    } else if (long long n = blocksAfter(line, "Free Blocks"); n >= 0) {
        // The last track listed is the one a new session goes into.
        freeBlocks = n;
        if (n > 0)
            trackEnd = trackStart + n;
    } else if (long long n = blocksAfter(line, "Legacy lead-out at"); n >= 0) {
        leadOut = n;
    } else if (long long n = blocksAfter(line, "READ CAPACITY"); n >= 0) {
        readCapacity = n;
    } else if (formatCapacity < 0) {
        // The first descriptor of READ FORMAT CAPACITIES is the medium's present size.
        long long n = blocksAfter(line, " formatted");
        if (n < 0)
            n = blocksAfter(line, " unformatted");
        if (n > 0)
            formatCapacity = n;
    }
}

void DvdToolOutput::mediainfoCapacity(bool overwritable) const {
    // Sequential media end where their last track ends; media written in place tell
    // their size in the format capacities; DVDs also by their lead-out.
    long long total = overwritable && formatCapacity > 0 ? formatCapacity
                      : trackEnd > 0                     ? trackEnd
                      : formatCapacity > 0               ? formatCapacity
                                                         : leadOut;
    if (total <= 0 || total > INT_MAX)
        return;
    long long free = overwritable ? total - std::max(readCapacity, 0LL) : freeBlocks;
    writer.medium.blocksTotal = static_cast<int>(total);
    writer.medium.blocksRemaining = static_cast<int>(std::clamp(free, 0LL, total));
    // A closed sequential medium lists no track to write: growisofs says best why.
    writer.medium.capacityFromTool = overwritable || trackEnd > 0;
}
