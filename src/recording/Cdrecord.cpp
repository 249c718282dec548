/*
 * Turns the verbose text of a disc writing tool into state while the tool runs. Lines fetched
 * through nextLine go to parseLine, which first updates the failure reason and the disc status and
 * then tries a chain of patterns in which the first match wins. Order matters: a CDB line selects
 * the record that later sense and finish lines fill in, and a size warning takes effect only at
 * the last-chance prompt. Medium facts go into the caller's MediumInfo, the rest stays in the
 * object. Exceptions are thrown as pointers, so whoever catches one and does not rethrow it has to
 * delete it.
 */
#include "recording/Cdrecord.h"

#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "writers/MediumInfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <utility>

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

// How many of the tool's error lines make the reason of a failure, and its length.
constexpr size_t reasonLines = 2;
constexpr size_t maxReason = 300;

// The severities of the library based tool's messages that tell why a run failed.
const char* const failureSeverities[] = {"FATAL", "SORRY", "FAILURE", "ABORT"};
// The classic tools prefix every message with their name; these ones only inform.
const char* const classicTools[] = {"cdrecord", "wodim"};
// Compared case-sensitively with the start of a message after its tool prefix has been cut off, so
// an entry must not contain the prefix.
const char* const notices[] = {"fifo",
                               "Warning",
                               "WARNING",
                               "Notice",
                               "NOTE",
                               "Note",
                               "Operation starts",
                               "Operation not permitted. Warning",
                               "For possible",
                               "There are unsettled",
                               "If you have unexpected",
                               "Continuing",
                               "No write mode specified",
                               "Assuming",
                               "Future versions"};

// Line ends are cut at the back only; text made of nothing but blanks becomes empty.
std::string trimmed(const char* text) {
    std::string s = text;
    size_t end = s.find_last_not_of(" \t\r\n");
    s.erase(end == std::string::npos ? 0 : end + 1);
    size_t start = s.find_first_not_of(" \t");
    return start == std::string::npos ? "" : s.substr(start);
}

// Output lines that only announce a stage of the run and never tell why it failed.
bool genericFailure(const std::string& text) {
    // The whole text must match, so a line that adds a cause after these words still counts as
    // specific.
    return text == "burning failed." || text == "burning failed" || text == "blanking failed." ||
           text == "blanking failed";
}

const char* devOf(int writer) {
    // The check has to precede the array access below, since the index comes straight from the
    // caller.
    if (writer < 0 || writer >= maxWriters)
        throw new Exception("Internal error: Has no writer");
    return theConfig.writers[writer].dev.cString();
}

} // namespace

Cdrecord::Cdrecord(int writer, MediumInfo* m)
    : Process(getToolPath("cdrecord").cString()), medium(m) {
    addArgString(new String(emptyString.append("dev=")->append(devOf(writer))));
    // The site's options for its tool reach every run on the drive, not only writes: a
    // tool may need one to reach the drive at all (a file-backed drive, for instance).
    addArgs(theConfig.getActiveValue("cdrecordArgs").cString());
}

const char* Cdrecord::nextLine(int timeout) {
    const char* line = Process::nextLine(timeout);
    // Null means the end of output and leaves the state of the last line in place. If parseLine
    // throws, the caller never receives the line itself.
    if (line != nullptr)
        parseLine(line);
    return line;
}

bool Cdrecord::msinfoLine(const char* line, int& start, int& next) {
    while (*line == ' ' || *line == '\t')
        line++;
    // The scan below would also accept a sign, so a line starting with "-1," is refused here.
    if (*line < '0' || *line > '9')
        return false;
    int used = 0;
    int a = 0;
    int b = 0;
    if (sscanf(line, "%d,%d%n", &a, &b, &used) != 2)
        return false;
    // Only blanks may follow the second number: "0,11702" is accepted, "1,2,3" is not. The outputs
    // are written after this test, so a refused line leaves the caller's values alone.
    for (const char* rest = line + used; *rest != '\0'; rest++)
        if (*rest != ' ' && *rest != '\t' && *rest != '\r' && *rest != '\n')
            return false;
    start = a;
    next = b;
    return true;
}

void Cdrecord::noteMessage(const char* line) {
    std::string text = trimmed(line);
    // "<tool>: ", the tool's name without blanks.
    std::string tool;
    // Without this exception "Reason" itself would be taken for a tool name and cut off.
    size_t colon = text.rfind("Reason:", 0) == 0 ? std::string::npos : text.find(": ");
    // A blank before the colon rules out a tool name: "wodim: Cannot open" is split, "Track 01: 5
    // of 60" stays whole.
    if (colon != std::string::npos && colon > 0 && text.find_first_of(" \t") > colon) {
        tool = text.substr(0, colon);
        text = trimmed(text.c_str() + colon + 2);
    }
    if (text.rfind("Reason:", 0) == 0) {
        // A later reason replaces an earlier one, and it is kept apart from the ranked messages so
        // that they cannot push it out.
        reasonLine = text;
    } else {
        int rank = 0;
        for (const char* severity : failureSeverities) {
            size_t n = strlen(severity);
            if (text.compare(0, n, severity) != 0)
                continue;
            // Blanks may pad the severity, as in "SORRY   : text", but a longer word such as
            // "ABORTED" is no match because a colon has to come next.
            size_t at = text.find_first_not_of(' ', n);
            if (at == std::string::npos || text[at] != ':')
                continue;
            rank = strcmp(severity, "FATAL") == 0 || strcmp(severity, "ABORT") == 0 ? 2 : 1;
            text = trimmed(text.c_str() + at + 1);
            break;
        }
        // The classic tools put the second half of a message on a line of its own
        // ("Cannot open SCSI driver!").
        if (rank == 0 && tool.empty() && text.rfind("Cannot ", 0) == 0)
            rank = 1;
        // Without a severity a line counts only if it carries the prefix of a classic tool and is
        // no notice. Ordinary output returns here and leaves the reason as it was.
        if (rank == 0) {
            bool classic = false;
            for (const char* name : classicTools)
                classic = classic || tool == name;
            if (!classic || text.empty())
                return;
            for (const char* notice : notices)
                if (text.rfind(notice, 0) == 0)
                    return;
            rank = 1;
        }
        if (text.empty())
            return;
        // A line repeated (a command retried) tells nothing new.
        if (!messages.empty() && messages.back().text == text)
            return;
        messages.push_back({rank, text});
        // At most six messages are held and the oldest goes first. That is more than the reason
        // shows, so a grave line survives a few lesser ones after it.
        if (messages.size() > reasonLines + 4)
            messages.erase(messages.begin());
    }
    // The gravest specific lines, not the tool's closing "burning failed".
    int worst = 0;
    // Stays 0 when only closing lines such as "burning failed." are held; the selection below then
    // takes those rather than nothing.
    for (const Message& m : messages)
        if (!genericFailure(m.text))
            worst = std::max(worst, m.rank);
    std::vector<std::string> chosen;
    for (const Message& m : messages)
        if (worst == 0 || (m.rank == worst && !genericFailure(m.text)))
            chosen.push_back(m.text);
    // The latest lines win: of four chosen, the first two are dropped.
    if (chosen.size() > reasonLines)
        chosen.erase(chosen.begin(), chosen.end() - reasonLines);
    // Built anew for every accepted message. Errors A and B with a reason line give "A; B Reason:
    // C".
    reason.clear();
    for (const std::string& m : chosen)
        reason += (reason.empty() ? "" : "; ") + m;
    if (!reasonLine.empty())
        reason += (reason.empty() ? "" : " ") + reasonLine;
    if (reason.size() > maxReason)
        reason.resize(maxReason);
}

void Cdrecord::noteDiscStatus(const char* line) {
    static const std::pair<const char*, int> states[] = {
        {"burn_disc_empty", discEmpty},           {"burn_disc_blank", discBlank},
        {"burn_disc_appendable", discAppendable}, {"burn_disc_full", discFull},
        {"burn_disc_unsuitable", discUnusable},   {"burn_disc_unready", discUnusable}};
    // The name is searched only after the word "status ", ignoring case. A line with no known name
    // keeps the earlier status, and a later match replaces it.
    const char* at = strstr(line, "status ");
    if (at == nullptr)
        return;
    for (const auto& [name, state] : states)
        if (strcasestr(at, name) != nullptr) {
            discStatus = state;
            return;
        }
}

void Cdrecord::parseLine(const char* line) {
    // Done before the patterns because some of them throw, and the reason should already include
    // the line that caused it.
    noteMessage(line);
    noteDiscStatus(line);
    // Reset here so that a line kind describes just the current line and callers do not report old
    // progress again.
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
        // Set even without a medium, since it records what the tool printed and not where it was
        // stored.
        capacitySeen = true;
        lineKind = 1;
    } else if (contains(line, "Cannot read first writable address")) {
        throw new Exception("can't read first writable address");
    } else if (contains(line, "Cannot read session offset")) {
        sessionOffsetUnreadable = true;
    } else if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
        tocUnreadable = true;
    } else if (sscanf(line, "CDB: %x", &x) == 1) {
        commandTraced = true;
        if (x > 255) {
            // There is no record for such a code, and -1 makes the sense and finish lines that
            // follow leave the records alone.
            currentOpcode = -1;
        } else {
            currentOpcode = static_cast<int>(x);
            ScsiCommandRecord& r = records[x];
            // Clears the answer of the previous run of this command and turns the -1 of an unseen
            // one into 0. The finish count is kept, as it spans the whole run.
            r.senseKey = 0;
            r.senseCode = 0;
            r.qualifier = 0;
            r.text.clear();
        }
    } else if (beginsWith(line, "cmd finished")) {
        if (currentOpcode >= 0) {
            ScsiCommandRecord& r = records[currentOpcode];
            // A command whose sense lines came before this one is not counted as a success.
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
        // The tool is stopped at this prompt, before it writes. With multi-session wanted, 11249
        // remaining blocks stop it and 11250 do not; run_cdrecord compares the second message
        // literally to retry with the disc closed.
        if (mayNotFit) {
            terminate();
            throw new Exception("may not fit");
        }
        // Only a capacity the tool reported can be too small: a tool or drive that
        // reports none leaves it unknown, and the disc is not closed for that.
        if (medium != nullptr && medium->singleSession == 0 && capacitySeen &&
            medium->blocksRemaining < multiSessionReserve) {
            terminate();
            throw new Exception("restartWithoutMulti");
        }
    } else if (sscanf(line, "Manuf. index: %d", &a) == 1) {
        if (medium != nullptr)
            medium->manufacturerIndex = a;
    } else if (contains(line, "may not fit on current disk") ||
               contains(line, "does not fit on media")) {
        // Only noted here; the run is stopped at the last-chance prompt.
        mayNotFit = !overburnAllowed;
    } else if (sscanf(line, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
        // Used only while the tray state is undetermined, so it never overrides an earlier
        // finding.
        if (trayState == -1 && z > 0)
            trayState = static_cast<int>(z & 1);
    } else if (contains(line, "Re-load disk and hit <CR>")) {
        throw new Exception("Hardware error. Try again!");
    } else if (sscanf(line, "Sense Code: %x Qual %x", &x, &y) == 2) {
        lastSenseCode = static_cast<int>(x);
        lastQualifier = static_cast<int>(y);
        if (currentOpcode >= 0) {
            // The first failing command is kept for errorText, because later failures are often
            // just consequences of it.
            if (firstErrorOpcode == -1)
                firstErrorOpcode = currentOpcode;
            lastErrorOpcode = currentOpcode;
            ScsiCommandRecord& r = records[currentOpcode];
            // The key comes from an earlier "Sense Key:" line, so that line has to precede this
            // one.
            r.senseKey = lastSenseKey;
            r.senseCode = lastSenseCode;
            r.qualifier = lastQualifier;
            const char* open = strchr(line, '(');
            const char* close = open != nullptr ? strchr(open + 1, ')') : nullptr;
            if (close != nullptr) {
                size_t n = static_cast<size_t>(close - open - 1);
                r.text.assign(open + 1, n < maxSenseText ? n : maxSenseText);
            }
            // Code 0 is TEST UNIT READY and 3A means no medium; qualifier 1 adds that the tray is
            // closed, 2 that it is open. This replaces a tray state found earlier.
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
    } else if (beginsWith(line, "Starting to write ") && contains(line, " at speed ") &&
               sscanf(strstr(line, " at speed "), " at speed %d", &a) == 1) {
        // "CD/DVD" of the older tools, "CD/DVD/BD" of the current ones.
        startOfWriting(line, a);
    } else if (sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
               sscanf(line, "Track %d: data %d", &a, &b) == 2) {
        // Announcements add up over the tracks to the total that getProgress reports.
        totalMB += b;
    } else if (int n = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
               n >= 3) {
        lineKind = 2;
        // With tracks of 50 and 30 MB, a repeated "50 of 50" adds 50 once; "10 of 30" on the next
        // track then makes 60 MB written.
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
        // A progress line without a fifo figure reports 100.
        fifoPercent = fifo;
    } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
        throw new Exception("Trying to use high speed medium on low speed writer.");
    }
}

void Cdrecord::startOfWriting(const char* line, int speed) {
    // Without a medium the fixation estimate keeps its default.
    if (medium == nullptr)
        return;
    // Guards the division below against zero.
    if (speed <= 0)
        speed = 1;
    medium->writeSpeed = speed;
    if (contains(line, "multi session"))
        medium->singleSession = 0;
    else if (contains(line, "single session"))
        medium->singleSession = 1;
    // Lead-in and lead-out of a first session are longer than those of a later one.
    int allowance = medium->blocksCurrent == medium->blocksTotal ? 11250 : 6750;
    // At single speed 75 blocks pass per second: 11250 blocks at speed 10 take 15 seconds, raised
    // to 21, or to 33 when the erasable flag is not zero.
    int seconds = allowance / 75 / speed;
    fixationSeconds = medium->erasable != 0 ? seconds * 220 / 100 : seconds * 140 / 100;
}

// The text belongs to this object, so it must be used before the object goes away or parses
// another line.
const char* Cdrecord::errorText() const {
    bool scsiError = firstErrorOpcode >= 0 && firstErrorOpcode <= 255;
    if (scsiError && !records[firstErrorOpcode].text.empty())
        return records[firstErrorOpcode].text.c_str();
    if (mayNotFit)
        return "may not fit";
    if (!reason.empty())
        return reason.c_str();
    if (scsiError)
        return records[firstErrorOpcode].text.c_str();
    return nullptr;
}

void Cdrecord::getProgress(int& written, int& total) const {
    // Finished tracks plus the running one; the latter is zeroed when its track completes, so
    // nothing counts twice.
    written = completedMB + currentTrackMB;
    total = totalMB;
}
