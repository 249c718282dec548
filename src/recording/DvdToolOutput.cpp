#include "recording/DvdToolOutput.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "writers/WriterStatus.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

void DvdToolOutput::mediainfoLine(const char* line) {
    if (contains(line, "Mounted Media:")) {
        const char* type = nullptr;
        if (contains(line, "1Ah, DVD+RW"))
            type = "DVD+RW";
        else if (contains(line, "1Bh, DVD+R"))
            type = "DVD+R";
        else if (contains(line, "DVD-RW"))
            type = "DVD-RW";
        else if (contains(line, "DVD-R"))
            type = "DVD-R";
        if (type != nullptr)
            writer.medium.mediumType.assign(type);
    } else if (contains(line, "Disc status:")) {
        if (contains(line, "blank"))
            blank = 1;
    } else if (contains(line, "Track State:")) {
        if (trackStates++ == 0 && contains(line, "blank"))
            blank = 1;
    }
}
