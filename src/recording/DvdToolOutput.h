#pragma once

#include "foundation/String.h"

#include <functional>

struct WriterStatus;

// What the DVD tools print, turned into the writer's state and progress hints:
// growisofs writing and blanking, dvd+rw-format and dvd+rw-mediainfo. One object
// reads the output of one run; the procedures that run the tools feed it line by
// line and send the hints it produces.
class DvdToolOutput {
public:
    // The text of a "HINT" line for the client.
    using HintSink = std::function<void(const char* text)>;

    // A DVD holds this many 2048-byte blocks (4.7 GB).
    static constexpr int dvdBlocks = 2295104;
    // Seconds without output before a run counts as hung, and during the lead-out.
    static constexpr int lineTimeout = 120;
    static constexpr int leadOutTimeout = 300;

    // `writer` is the entry the run reports into; `reader`, when not null, the source
    // drive of a copy, which shows the same progress. The time-outs are seconds of
    // silence while writing and during the lead-out (0: the defaults above).
    DvdToolOutput(WriterStatus& writer, WriterStatus* reader, HintSink hint, int writingSilence = 0,
                  int leadOutSilence = 0);

    // growisofs writing a session. Throws the Exception the line stands for: a device
    // that cannot be opened (with `device` in the message), an aborting error, a
    // request for "-Z".
    void growisofsLine(const char* line, const char* device);
    // growisofs blanking: byte progress and the error texts.
    void blankLine(const char* line);
    // dvd+rw-format: "* formatting" progress.
    void formatLine(const char* line);
    // dvd+rw-mediainfo: the medium type (set at once) and whether it is blank.
    void mediainfoLine(const char* line);
    int mediainfoBlank() const { return blank; }
    // After the last line: the medium's capacity as blocks total and the blocks a new
    // session may take as blocks remaining (from the start for `overwritable` media,
    // written in place, after what they hold when appended to). Unchanged when the tool
    // told no size.
    void mediainfoCapacity(bool overwritable) const;

    // growisofs state: the seconds to wait for the next line, whether the lead-out has
    // begun (silence is then the drive finishing), the last error text, whether
    // growisofs reloaded the tray.
    int getTimeout() const { return inLeadOut ? leadOutSeconds : writingSeconds; }
    bool getInLeadOut() const { return inLeadOut; }
    const String& getErrorText() const { return errorText; }
    bool getTrayReloaded() const { return trayReloaded; }

private:
    // The text of growisofs's ":-( ", ":-[ " and "FATAL: " lines.
    void errorLine(const char* line);
    // Byte progress "done/total": the hint and percent done; false when not such a line.
    bool byteProgress(const char* line, long long& done);
    void percent(double value);

    WriterStatus& writer;
    WriterStatus* reader;
    HintSink hint;
    int writingSeconds;
    int leadOutSeconds;
    bool inLeadOut = false;
    String errorText{""};
    bool trayReloaded = false;
    double basePercent = 0.0;
    int blank = 0;
    int trackStates = 0;
    // dvd+rw-mediainfo's figures in blocks; -1 not seen.
    long long trackStart = 0;
    long long freeBlocks = -1;
    long long trackEnd = -1;
    long long leadOut = -1;
    long long readCapacity = -1;
    long long formatCapacity = -1;
};
