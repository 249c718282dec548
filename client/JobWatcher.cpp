/*
 * Runs one long server command and turns the lines that arrive meanwhile into phases, progress
 * figures and events, answering medium questions on the way. run() gives the link two callbacks,
 * onLine() for incoming lines and tick() for idle moments. onLine() sorts by tag or code and
 * passes hints to hint() and the codes 901 to 905 to question(). Hints move the current phase, and
 * that phase decides how later lines are shown. What was noted on the way (reservation, DVD tool,
 * verification) shapes successText() and failureText() afterwards.
 */
#include "JobWatcher.h"

#include "ClientError.h"
#include "Progress.h"
#include "Settings.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

namespace {
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string driveName(const ServerLine& line) {
    return line.drive >= 0 ? "drive " + std::to_string(line.drive + 1) + ": " : "";
}
} // namespace

ServerReply JobWatcher::run(const std::string& line) {
    link.setIdle([this] { tick(); });
    ServerReply reply = link.command(
        line, [this](const ServerLine& l) { onLine(l); }, true);
    link.setIdle(nullptr);
    return reply;
}

void JobWatcher::tick() {
    // Only a terminal shows the countdown; plain lines and JSON events would repeat it.
    if (progress.mode() != Progress::Mode::terminal || phase != "medium" || mediumCame ||
        reservedMinutes <= 0)
        return;
    // The medium phase has no total, so the 0 means nothing here and only the text changes.
    progress.advance(0, "insert a medium, " + formatDuration(secondsLeft()) + " left");
}

// Measured on the steady clock, so that setting the system time does not move the countdown. With
// 10 minutes reserved and 90 seconds gone it gives 510, shown as "8:30"; past the end it turns
// negative, which formatDuration() shows as "--:--".
double JobWatcher::secondsLeft() const {
    return reservedMinutes * 60.0 -
           std::chrono::duration<double>(std::chrono::steady_clock::now() - reservedAt).count();
}

// Goes by toolPhase and not by the current phase, which may have moved on to "fixating" or
// "verifying" by the end. Two verified copies with a DVD tool give "2 DVDs written and verified",
// followed by any server text in brackets.
std::string JobWatcher::successText(const std::string& serverText) const {
    std::string words;
    if (toolPhase == "blanking")
        words = "blanked";
    else if (toolPhase == "reading")
        words = "read";
    else {
        std::string disc = dvdTool ? "DVD" : "CD";
        words = copies > 1 ? std::to_string(copies) + " " + disc + "s written" : disc + " written";
        if (verified)
            words += " and verified";
    }
    return serverText.empty() ? words : words + " (" + serverText + ")";
}

std::string JobWatcher::failureText(const std::string& serverText) const {
    // The minutes can be named only while no medium was accepted, because "CD detected" sets
    // reservedMinutes to 0.
    if (serverText == "reservation timeout" && mediumWaited && !mediumCame)
        return serverText + ": no usable medium was inserted in the " +
               std::to_string(reservedMinutes) + " minutes the drive was reserved";
    if (serverText == "reservation timeout")
        return serverText + ": no usable medium came in time";
    return serverText;
}

void JobWatcher::enter(const std::string& name, double total, const std::string& detail) {
    // Hints such as percentDone repeat many times within one phase; entering it again would
    // restart its clock and its bar.
    if (name == phase)
        return;
    phase = name;
    progress.phase(name, total, detail);
}

void JobWatcher::answer(const std::string& command) {
    link.send(command);
    progress.event("answer", {{"command", command}});
}

void JobWatcher::onLine(const ServerLine& line) {
    if (line.tag == "HINT") {
        hint(line.text);
    } else if (line.tag == "INFO") {
        // The reservation notice: its "N minutes" starts the clock of the medium wait.
        static const std::regex minutes("([0-9]+) minutes");
        std::smatch found;
        if (std::regex_search(line.text, found, minutes)) {
            // From here the countdown runs: secondsLeft() needs both values, and a count above 0
            // is what lets tick() show it.
            reservedMinutes = std::atoi(found[1].str().c_str());
            reservedAt = std::chrono::steady_clock::now();
            // A new reservation: what ran before ends its line above the notice, and
            // with several copies the notice says which copy it is for.
            if (phase == "queue")
                progress.complete("a drive is free");
            progress.endPhase();
            // Cleared so that enter() opens the next phase even if it has the same name as the one
            // that just ended, as happens from copy to copy.
            phase.clear();
            ++copyNumber;
            if (copies > 1)
                progress.note(
                    "copy", "copy " + std::to_string(copyNumber) + " of " + std::to_string(copies),
                    {{"copy", copyNumber}, {"copies", copies}});
        }
        // The notice asks for a blank; a job that reads wants the disc to read.
        if (toolPhase == "reading" && line.text.rfind("Please insert a ", 0) == 0)
            progress.note("notice", "Insert the disc to read into this drive and close the tray.",
                          {{"server", line.text}});
        else
            progress.note("notice", line.text);
    } else if (line.tag == "CDRECORD" || line.tag == "MKISOFS") {
        // The tool's own lines carry the buffer fill and the speed.
        static const std::regex fifo("fifo +([0-9]+)%.*?([0-9.]+x)?\\.?$");
        // The speed is optional and must end the line, with or without a full stop. "fifo 100%)
        // [buf 99%] 8.0x." gives "fifo 100%  8.0x"; the text is kept in lastFifo until hint() next
        // shows writing progress.
        std::smatch found;
        if (std::regex_search(line.text, found, fifo))
            lastFifo = "fifo " + found[1].str() + "%" +
                       (found[2].matched ? "  " + found[2].str() : std::string());
        // Without a "text" field Progress::event() prints this in JSON mode only; the same holds
        // for the drive status below.
        progress.event("tool", {{"tool", line.tag}, {"line", line.text}});
    } else if (line.code == 199) {
        progress.event("drive", {{"status", line.text}});
    } else if (line.code >= 901 && line.code <= 905) {
        question(line);
    }
}

void JobWatcher::hint(const std::string& text) {
    if (startsWith(text, "rank ")) {
        // "rank 1" becomes "1 job ahead" and "rank 3" becomes "3 jobs ahead"; the bare number goes
        // to JSON as "ahead".
        std::string ahead = text.substr(5);
        std::string words = ahead + (ahead == "1" ? " job" : " jobs") + " ahead";
        // The first place in the queue is shown with the phase itself.
        if (phase != "queue")
            enter("queue", 0, words);
        progress.advance(0, words, {{"ahead", std::atoi(ahead.c_str())}});
    } else if (text == "writer reserved") {
        // Reset at each reservation, since a further copy waits for a medium of its own.
        mediumCame = false;
        mediumWaited = true;
        enter("medium", 0, "insert a medium");
    } else if (text == "CD detected") {
        if (phase == "medium")
            progress.complete("medium accepted");
        mediumCame = true;
        // Stops the countdown in tick() and at the end of this method.
        reservedMinutes = 0;
        progress.event("medium", {{"text", "medium accepted"}});
    } else if (text == "making image") {
        enter("image");
    } else if (text == "cdrecord started" || text == "growisofs started" ||
               text == "dvd-format started") {
        if (text != "cdrecord started")
            dvdTool = true;
        // Formatting is a phase of its own; the other tools start whatever setToolPhase() named,
        // so the same hint can open writing, blanking or reading.
        enter(startsWith(text, "dvd-format") ? "formatting" : toolPhase);
    } else if (text == "blanking TOC") {
        enter("blanking");
    } else if (text == "fixating") {
        enter("fixating");
    } else if (text == "verifying") {
        verified = true;
        enter("verifying");
    } else if (startsWith(text, "percentDone")) {
        // Skips the 11 characters of "percentDone"; atof() passes over a blank before the number.
        double percent = std::atof(text.c_str() + 11);
        // The queue and the medium wait have no total, so a percentage needs a phase that counts
        // to 100. A phase already at work, such as "fixating", is kept.
        if (phase.empty() || phase == "medium" || phase == "queue")
            enter("working");
        // An empty text leaves the detail of the phase as it was.
        progress.advance(percent, phase == "writing" ? lastFifo : "", {{"percent", percent}});
    } else if (startsWith(text, "Track 01: ")) {
        int written = 0, total = 0;
        // A total of 0 is turned away because it is the divisor below. "Track 01: 175 of 700"
        // yields 25 percent.
        if (sscanf(text.c_str(), "Track 01: %d of %d", &written, &total) == 2 && total > 0) {
            enter("writing");
            std::string detail = std::to_string(written) + " of " + std::to_string(total) + " MB";
            if (!lastFifo.empty())
                detail += "  " + lastFifo;
            progress.advance(100.0 * written / total, detail,
                             {{"mb", written}, {"total_mb", total}});
        }
    } else if (text == "CD was closed") {
        progress.event("closed", {{"text", "the disc was closed"}});
    } else if (text == "not empty -> eject") {
        progress.note("medium", "the medium is not empty and was ejected: insert a blank one");
    } else if (phase == "medium" && reservedMinutes > 0) {
        // During the medium wait an unknown hint travels as "text", which plain mode prints too;
        // otherwise the field "hint" keeps it to JSON.
        progress.event("hint", {{"text", text}});
    } else {
        progress.event("hint", {{"hint", text}});
    }
    // Shows the time left at once after a hint, without waiting for the next tick().
    if (phase == "medium" && reservedMinutes > 0 && !mediumCame &&
        progress.mode() == Progress::Mode::terminal)
        progress.advance(0, "insert a medium, " + formatDuration(secondsLeft()) + " left");
}

void JobWatcher::question(const ServerLine& line) {
    std::string where = driveName(line);
    // Commands carry the drive number as the server counts it, from 0, while driveName() counts
    // from 1: drive 0 is shown as "drive 1: " and addressed as "W0 ".
    std::string prefix = line.drive >= 0 ? "W" + std::to_string(line.drive) + " " : "";
    // The first 901 line only names the type found; the second one asks.
    if (line.code == 901 && line.text.find(" -> eject") == std::string::npos)
        return;
    // This line only reports the user ID on the medium, so nothing is sent back.
    if (line.code == 903) {
        progress.event("key",
                       {{"key", line.text},
                        {"text", where + "the medium carries the user ID \"" + line.text + "\""}});
        return;
    }
    progress.note("question", where + line.text, {{"code", line.code}, {"drive", line.drive}});
    std::string reply;
    // The options given beforehand are tried first; a reply left empty means that none of them
    // applies, and the terminal may be asked.
    switch (line.code) {
    case 901:
        if (answers.acceptAnyMedium)
            reply = "setAcceptMedium";
        break;
    case 902:
        if (answers.acceptBlank)
            reply = "setAcceptEmptyCD";
        break;
    case 904:
        if (answers.acceptWithoutKey)
            reply = "setAcceptWithoutUserID";
        break;
    case 905:
        if (!answers.key.empty())
            reply = "setAcceptKey2 " + ServerLink::arg(answers.key);
        break;
    }
    if (reply.empty() && answers.interactive) {
        // The bar has to go first, or the prompt would land on its line.
        progress.clearLine();
        std::string text;
        try {
            if (line.code == 905) {
                text = askTerminal("Key of this medium (empty: insert another one): ", true);
                if (!text.empty())
                    reply = "setAcceptKey2 " + ServerLink::arg(text);
            } else {
                text = askTerminal("Use this medium anyway? [y/N] ", false);
                if (text == "y" || text == "Y" || text == "yes")
                    reply = line.code == 901   ? "setAcceptMedium"
                            : line.code == 902 ? "setAcceptEmptyCD"
                                               : "setAcceptWithoutUserID";
            }
        } catch (const ClientError& e) {
            // Ctrl-C at the prompt cancels the job on the server instead of ending the client
            // here; other errors pass on to the caller.
            if (e.status() != exitInterrupted)
                throw;
            reply = "cancel";
        }
    }
    // A refusal sends nothing to the server and only tells the user to insert another medium.
    if (!reply.empty())
        answer(prefix + reply);
    else
        progress.note("medium", where + "the medium was ejected: insert another one");
}
