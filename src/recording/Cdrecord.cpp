#include "recording/Cdrecord.h"

#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "writers/MediumInfo.h"

#include <cstdio>
#include <cstring>

namespace {

bool beginsWith(const char* line, const char* prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

bool contains(const char* line, const char* text) {
    return strstr(line, text) != nullptr;
}

constexpr size_t maxSenseText = 44;

// A multi-session write needs this many blocks for the next lead-in and lead-out.
constexpr int multiSessionReserve = 11250;

const char* devOf(int writer) {
    if (writer < 0 || writer >= maxWriters)
        throw new Exception("Internal error: Has no writer");
    return theConfig.writers[writer].dev.cString();
}

} // namespace

Cdrecord::Cdrecord(int writer, MediumInfo* m)
    : Process(getToolPath("cdrecord").cString()), medium(m) {
    addArgString(new String(emptyString.append("dev=")->append(devOf(writer))));
}

const char* Cdrecord::nextLine(int timeout) {
    const char* line = Process::nextLine(timeout);
    if (line != nullptr)
        parseLine(line);
    return line;
}

void Cdrecord::parseLine(const char* line) {
    lineKind = 0;
    int fifo = 100;
    int a = 0;
    int b = 0;
    int c = 0;
    int d = 0;
    unsigned int x = 0;
    unsigned int y = 0;
    unsigned int z = 0;

    if (sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
        if (medium != nullptr) {
            medium->blocksTotal = a;
            medium->blocksCurrent = b;
            medium->blocksRemaining = c;
        }
        lineKind = 1;
    } else if (contains(line, "Cannot read first writable address")) {
        throw new Exception("can't read first writable address");
    } else if (contains(line, "Cannot read session offset")) {
        sessionOffsetUnreadable = true;
    } else if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
        tocUnreadable = true;
    } else if (sscanf(line, "CDB: %x", &x) == 1) {
        if (x > 255) {
            currentOpcode = -1;
        } else {
            currentOpcode = static_cast<int>(x);
            ScsiCommandRecord& r = records[x];
            r.senseKey = 0;
            r.senseCode = 0;
            r.qualifier = 0;
            r.text.clear();
        }
    } else if (beginsWith(line, "cmd finished")) {
        if (currentOpcode >= 0) {
            ScsiCommandRecord& r = records[currentOpcode];
            if (r.senseKey == 0 && r.senseCode == 0 && r.qualifier == 0)
                r.finished++;
        }
    } else if (sscanf(line, "Current Secsize: %d", &a) == 1) {
        if (medium != nullptr)
            medium->sectorSize = a;
    } else if (beginsWith(line, "Fixating...")) {
        fixating = true;
    } else if (contains(line, "Is erasable")) {
        if (medium != nullptr)
            medium->erasable = 1;
    } else if (contains(line, "Is not erasable")) {
        if (medium != nullptr)
            medium->erasable = 0;
    } else if (contains(line, "Last chance to quit")) {
        if (mayNotFit) {
            terminate();
            throw new Exception("may not fit");
        }
        if (medium != nullptr && medium->singleSession == 0 &&
            medium->blocksRemaining < multiSessionReserve) {
            terminate();
            throw new Exception("restartWithoutMulti");
        }
    } else if (sscanf(line, "Manuf. index: %d", &a) == 1) {
        if (medium != nullptr)
            medium->manufacturerIndex = a;
    } else if (contains(line, "may not fit on current disk")) {
        mayNotFit = !overburnAllowed;
    } else if (sscanf(line, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
        if (trayState == -1 && z > 0)
            trayState = static_cast<int>(z & 1);
    } else if (contains(line, "Re-load disk and hit <CR>")) {
        throw new Exception("Hardware error. Try again!");
    } else if (sscanf(line, "Sense Code: %x Qual %x", &x, &y) == 2) {
        lastSenseCode = static_cast<int>(x);
        lastQualifier = static_cast<int>(y);
        if (currentOpcode >= 0) {
            if (firstErrorOpcode == -1)
                firstErrorOpcode = currentOpcode;
            lastErrorOpcode = currentOpcode;
            ScsiCommandRecord& r = records[currentOpcode];
            r.senseKey = lastSenseKey;
            r.senseCode = lastSenseCode;
            r.qualifier = lastQualifier;
            const char* open = strchr(line, '(');
            const char* close = open != nullptr ? strchr(open + 1, ')') : nullptr;
            if (close != nullptr) {
                size_t n = static_cast<size_t>(close - open - 1);
                r.text.assign(open + 1, n < maxSenseText ? n : maxSenseText);
            }
            if (currentOpcode == 0 && lastSenseCode == 0x3A) {
                noMedium = true;
                if (lastQualifier == 1)
                    trayState = 0;
                else if (lastQualifier == 2)
                    trayState = 1;
            }
        }
    } else if (sscanf(line, "Sense Key: %x", &x) == 1) {
        lastSenseKey = static_cast<int>(x);
    } else if (sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1) {
        startOfWriting(line, a);
    } else if (sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
               sscanf(line, "Track %d: data %d", &a, &b) == 2) {
        totalMB += b;
    } else if (int n = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
               n >= 3) {
        lineKind = 2;
        if (b == c) {
            if (a != completedTrack) {
                completedMB += b;
                completedTrack = a;
            }
            currentTrackMB = 0;
        } else {
            currentTrackMB = b;
        }
        if (n == 4)
            fifo = d;
        fifoPercent = fifo;
    } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
        throw new Exception("Trying to use high speed medium on low speed writer.");
    }
}

void Cdrecord::startOfWriting(const char* line, int speed) {
    if (medium == nullptr)
        return;
    if (speed <= 0)
        speed = 1;
    medium->writeSpeed = speed;
    if (contains(line, "multi session"))
        medium->singleSession = 0;
    else if (contains(line, "single session"))
        medium->singleSession = 1;
    // Lead-in and lead-out of a first session are longer than those of a later one.
    int allowance = medium->blocksCurrent == medium->blocksTotal ? 11250 : 6750;
    int seconds = allowance / 75 / speed;
    fixationSeconds = medium->erasable != 0 ? seconds * 220 / 100 : seconds * 140 / 100;
}

const char* Cdrecord::errorText() const {
    if (firstErrorOpcode >= 0 && firstErrorOpcode <= 255)
        return records[firstErrorOpcode].text.c_str();
    if (mayNotFit)
        return "may not fit";
    return nullptr;
}

void Cdrecord::getProgress(int& written, int& total) const {
    written = completedMB + currentTrackMB;
    total = totalMB;
}
