// The cdrecord personality: drive inquiry, bus scan, capabilities, ATIP, TOC,
// multi-session numbers, SCSI traces, blanking and writing CDs.
#include "Drive.h"
#include "DriveBuffer.h"
#include "DriveOps.h"
#include "Faults.h"
#include "Iso9660.h"
#include "Scsi.h"
#include "Tools.h"
#include "Util.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tool the personality speaks as (the dialect chooses): its name in messages.
const char* tool = "cdrecord";
// Two words, the second a plain version: the server refuses DVD variants by this line.
const char* versionLine = "Cdrecord-Clone 2.01 (x86_64-pc-linux-gnu) qvbsim drive emulator";

// The output of the tool versions sites run (their transcripts are kept with the
// server's tests): "classic" the emulator's own, "wodim" Debian's cdrkit 1.1.11,
// "cdrtools" cdrtools 3.x, "cdrskin" libburnia's cdrskin 1.5.
enum class Dialect { classic, wodim, cdrtools, cdrskin };
// Set once per run by chooseDialect, together with tool and versionLine, and read by nearly all
// output below. It has to be set before parse runs, because parse accepts unknown "--" options for
// cdrskin alone and a refused option is reported under the tool's name.
Dialect dialect = Dialect::classic;

// Names must match exactly, in lower case. An empty or unknown word falls back to classic, so a
// misspelt dialect changes the output without an error.
Dialect dialectNamed(const std::string& name) {
    if (name == "wodim")
        return Dialect::wodim;
    if (name == "cdrtools")
        return Dialect::cdrtools;
    if (name == "cdrskin")
        return Dialect::cdrskin;
    return Dialect::classic;
}

// $QVBSIM_DIALECT, else the word in the emulator directory's "dialect" file.
void chooseDialect() {
    const char* env = getenv("QVBSIM_DIALECT");
    // A variable that is set but empty counts as not set, and the file is asked next.
    std::string name = env != nullptr ? env : "";
    if (name.empty()) {
        std::string root = SimDir::fromEnvironment();
        // With no emulator directory the path would be "/dialect" at the root of the file system,
        // which is why root is tested before anything is read. The extraction skips leading white
        // space and stops after the first word, so a trailing newline in the file does no harm.
        std::ifstream file(root + "/dialect");
        if (!root.empty() && file)
            file >> name;
    }
    dialect = dialectNamed(name);
    // Classic needs no assignment, since tool and versionLine start out with its values.
    switch (dialect) {
    case Dialect::wodim:
        tool = "wodim";
        versionLine =
            "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ";
        break;
    case Dialect::cdrtools:
        tool = "cdrecord";
        versionLine = "Cdrecord-ProDVD-ProBD-Clone 3.02a09 (x86_64-pc-linux-gnu) Copyright (C) "
                      "1995-2019 Joerg Schilling";
        break;
    case Dialect::cdrskin:
        tool = "cdrskin";
        versionLine = "cdrskin 1.5.4 : limited cdrecord compatibility wrapper for libburn";
        break;
    case Dialect::classic:
        break;
    }
}

// The one dialect that differs in control flow as well as in wording: it prints no SCSI trace,
// leaves out -prcap, and has exit statuses of its own, 12 for -msinfo on a disc that is not
// appendable, 7 for no medium and 1 for a session that does not fit, where the others return 255.
bool skin() {
    return dialect == Dialect::cdrskin;
}

// cdrtools 3.x opens every run with its opinion of the kernel.
void kernelWarnings() {
    if (dialect != Dialect::cdrtools)
        return;
    err("cdrecord: Warning: Running on Linux-6.1.0-28-amd64\n");
    err("cdrecord: There are unsettled issues with Linux-2.5 and newer.\n");
    err("cdrecord: If you have unexpected problems, please try Linux-2.4 or Solaris.\n");
}

// cdrskin's banner and its device scan, before everything it does on a drive.
void skinBanner() {
    out("%s\n", versionLine);
    out("cdrskin: scanning for devices ...\n");
    out("cdrskin: ... scanning for devices done\n");
}

// cdrskin's word on the disc, as "status N name \"text\"".
void skinStatus(const MediumState& s) {
    // The cases are tested in this order because the status text means something only with a
    // medium in the drive. Whatever is neither blank nor appendable, a closed disc for one, is
    // reported as full.
    if (!s.hasMedium())
        out("cdrskin: status 0 burn_disc_empty \"There is no disc at all in the drive\"\n");
    else if (s.status == "blank")
        out("cdrskin: status 1 burn_disc_blank \"The drive holds a blank disc\"\n");
    else if (s.status == "appendable")
        out("cdrskin: status 3 BURN_DISC_APPENDABLE \"There is an incomplete disc in the "
            "drive\"\n");
    else
        out("cdrskin: status 2 burn_disc_full \"There is a disc with data on it in the drive\"\n");
}

// The versions' own answers to "-version".
void versionText() {
    // Classic and cdrtools share the last branch: their whole answer is the version line.
    if (dialect == Dialect::wodim) {
        out("%s\n", versionLine);
        out("Wodim 1.1.11\n");
        out("Copyright (C) 2006 Cdrkit suite contributors\n");
        out("Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n");
    } else if (skin()) {
        out("%s\n", versionLine);
        out("Cdrecord 2.01a27 Emulation. Copyright (C) 2006-2021, see libburnia-project.org\n");
        out("System adapter    :  internal GNU/Linux SG_IO adapter sg-linux\n");
        out("libburn interface :  1.5.4\n");
        out("libburn in use    :  1.5.4\n");
        out("cdrskin version   :  1.5.4\n");
    } else {
        out("%s\n", versionLine);
    }
}
constexpr int defaultGracetime = 9;

// The drive's own buffer: QVBSIM_BUFFER_KIB, else 2 MiB as most CD writers have.
long long driveBufferBytes() {
    const char* text = getenv("QVBSIM_BUFFER_KIB");
    long long kib = 0;
    // A missing, unreadable, zero or negative setting falls back to 2048 KiB, which is 2097152
    // bytes, so the caller gets a positive size unless the variable holds an enormous number.
    if (text == nullptr || !parseNumber(text, kib) || kib <= 0)
        kib = 2048;
    return kib * 1024;
}
// How much write reads from a track at a time, and the unit of the fifo's puts and gets in its
// closing lines.
constexpr long long chunkBytes = 64 * 1024;
constexpr long long mib = 1024 * 1024;

// One track of the command line. The parser fills the upper fields; openTracks later sets fd,
// offset and size, and does so in the Recorder's own copy, so the parsed options stay as they were
// given.
struct TrackArg {
    std::string path;
    bool audio = false;
    bool pad = false;
    bool isosize = false;
    long long tsize = -1;   // bytes, -1 when not given
    // Counts for data tracks only: trackBlocks rounds it up to whole sectors apart from the
    // payload and leaves it out for audio.
    long long padBytes = 0; // padsize=
    // Resolved before writing:
    int fd = -1;
    long long offset = 0; // where the payload starts in the file (after a WAV header)
    long long size = -1;  // payload bytes, -1 when unknown (a pipe without tsize=)
};

// What parse found on the command line. The Recorder keeps a reference to it, so it has to outlive
// the run. Several actions may be set at once; Recorder::run decides which come first and which
// end the run.
struct Options {
    std::string dev;
    int verbose = 0;
    int scsiVerbose = 0;
    bool version = false, help = false, scanbus = false, inq = false, prcap = false;
    bool atip = false, toc = false, msinfo = false, load = false, eject = false;
    bool dummy = false, multi = false, dao = false, waiti = false, overburn = false;
    // burnfree comes from driveropts= and needs two searches there, because "noburnfree" contains
    // "burnfree": the value must hold the short word and must not hold the long one.
    bool burnfree = false, text = false, useinfo = false;
    std::string blank;
    // -1 when not given. Recorder::speed turns both -1 and an explicit 0 into speed 8.
    long long speed = -1;
    int gracetime = defaultGracetime;
    long long fifoBytes = 4 * 1024 * 1024; // fs=, cdrecord's default
    std::vector<TrackArg> tracks;
    // The argument that made parse give up, for the error message; empty after a successful parse.
    std::string bad;
};

// Recognises "-v", "-vv" and so on; the caller adds the length less one, so "-vvv" raises the
// level by 3. A lone "-" is too short, and "-verbose" fails at its second letter and is left to
// its own branch.
bool isRepeated(const std::string& arg, char letter) {
    return arg.size() >= 2 && arg[0] == '-' &&
           std::all_of(arg.begin() + 1, arg.end(), [letter](char c) { return c == letter; });
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, and a plain char of a non-ASCII
    // file name may be negative, hence the detour over unsigned char.
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Walks the arguments once from left to right, and their order matters. -audio, -data, -pad and
// -nopad hold for all tracks that follow, while tsize=, padsize= and -isosize go to the next track
// and are then reset. In "-pad tsize=10m a b" both tracks are padded but only a has the given
// size. The first argument it cannot accept ends the parse with false and is kept in bad.
bool parse(const std::vector<std::string>& args, Options& o) {
    // Options accepted for the sake of real command lines but without effect here. These match by
    // prefix and their values are not looked at; the flags in the next table must match as a
    // whole.
    static const char* const ignoredKeys[] = {
        "ts=",        "timeout=", "debug=",   "kdebug=",    "kd=",      "driver=",
        "mcn=",       "isrc=",    "index=",   "textfile=",  "cuefile=", "pregap=",
        "defpregap=", "minbuf=",  "msifile=", "formattype="};
    static const char* const ignoredFlags[] = {
        "-immed",        "-force",  "-s",      "-silent",   "-checkdrive", "-nofix",
        "-fix",          "-reset",  "-abort",  "-ignsize",  "-setdropts",  "-swab",
        "-copy",         "-nocopy", "-preemp", "-nopreemp", "-scms",       "-shorttrack",
        "-noshorttrack", "-raw",    "-raw96r", "-raw96p",   "-raw16",      "-clone",
        "-lock",         "-format", "-cdi",    "-xamix",    "-xa2"};
    bool audioMode = false;
    bool padMode = false;
    long long nextTsize = -1;
    long long nextPad = 0;
    bool nextIsosize = false;
    for (const std::string& a : args) {
        // Tests for "key=" at the start and yields the rest of the argument, which may be empty:
        // "blank=" gives an empty value, the same as not asking for blanking.
        auto value = [&a](const char* key, std::string& v) {
            if (!startsWith(a, key))
                return false;
            v = a.substr(strlen(key));
            return true;
        };
        std::string v;
        long long n = 0;
        if (value("dev=", v))
            o.dev = v;
        else if (value("speed=", v)) {
            // The comma expression stores the offending argument and returns false in one
            // statement; the other refusals below use the same form.
            if (!parseNumber(v, n) || n < 0)
                return (o.bad = a, false);
            o.speed = n;
        } else if (value("blank=", v))
            o.blank = v;
        else if (value("gracetime=", v)) {
            if (!parseNumber(v, n) || n < 0)
                return (o.bad = a, false);
            o.gracetime = static_cast<int>(n);
        } else if (value("driveropts=", v))
            o.burnfree = v.find("burnfree") != std::string::npos &&
                         v.find("noburnfree") == std::string::npos;
        else if (value("fs=", v)) {
            // Zero is refused along with negative sizes, so the drive buffer model is given a fifo
            // of at least one byte.
            if (!parseSize(v, o.fifoBytes) || o.fifoBytes <= 0)
                return (o.bad = a, false);
        } else if (value("tsize=", v)) {
            // Kept until a track name comes along; of two sizes before the same track the later
            // one wins.
            if (!parseSize(v, nextTsize))
                return (o.bad = a, false);
        } else if (value("padsize=", v)) {
            if (!parseSize(v, nextPad))
                return (o.bad = a, false);
        } else if (std::any_of(std::begin(ignoredKeys), std::end(ignoredKeys),
                               [&a](const char* k) { return startsWith(a, k); }))
            continue;
        else if (isRepeated(a, 'v'))
            o.verbose += static_cast<int>(a.size() - 1);
        else if (isRepeated(a, 'V'))
            o.scsiVerbose += static_cast<int>(a.size() - 1);
        else if (a == "-verbose")
            o.verbose++;
        else if (a == "-Verbose")
            o.scsiVerbose++;
        else if (a == "-version")
            o.version = true;
        else if (a == "-help" || a == "-h")
            o.help = true;
        else if (a == "-scanbus")
            o.scanbus = true;
        else if (a == "-inq")
            o.inq = true;
        else if (a == "-prcap")
            o.prcap = true;
        else if (a == "-atip")
            o.atip = true;
        else if (a == "-toc")
            o.toc = true;
        else if (a == "-msinfo")
            o.msinfo = true;
        else if (a == "-load")
            o.load = true;
        else if (a == "-eject")
            o.eject = true;
        else if (a == "-dummy")
            o.dummy = true;
        else if (a == "-multi")
            o.multi = true;
        else if (a == "-dao" || a == "-sao")
            o.dao = true;
        else if (a == "-tao")
            o.dao = false;
        else if (a == "-waiti")
            o.waiti = true;
        else if (a == "-overburn")
            o.overburn = true;
        else if (a == "-text")
            o.text = true;
        else if (a == "-useinfo")
            o.useinfo = true;
        else if (a == "-data" || a == "-mode2" || a == "-xa" || a == "-xa1")
            audioMode = false;
        else if (a == "-audio")
            audioMode = true;
        else if (a == "-pad")
            padMode = true;
        else if (a == "-nopad")
            padMode = false;
        else if (a == "-isosize")
            nextIsosize = true;
        else if (std::any_of(std::begin(ignoredFlags), std::end(ignoredFlags),
                             [&a](const char* f) { return a == f; }))
            continue;
        else if (dialect == Dialect::cdrskin && startsWith(a, "--"))
            continue; // cdrskin's own options (--allow_emulated_drives, ...)
        else if (a.size() > 1 && a[0] == '-')
            return (o.bad = a, false);
        else {
            // Whatever reaches this point is a track. That includes a single "-", which the test
            // for unknown options lets through by its length and which openTracks takes as
            // standard input.
            TrackArg t;
            t.path = a;
            std::string name = lower(a);
            // The suffix decides even after -data, and in any case of letters: "SONG.WAV" is
            // audio. A raw audio file under another name needs -audio before it.
            t.audio = audioMode || endsWith(name, ".wav") || endsWith(name, ".au");
            t.pad = padMode;
            t.tsize = nextTsize;
            t.padBytes = nextPad;
            t.isosize = nextIsosize;
            // The three per-track settings have been used up; without the reset the next track
            // would inherit a size that belongs to this one.
            nextTsize = -1;
            nextPad = 0;
            nextIsosize = false;
            o.tracks.push_back(t);
        }
    }
    return true;
}

void usage() {
    err("Usage: %s [options] track1...trackn\n", tool);
    err("Options:\n");
    static const char* const lines[] = {
        "\t-version\tprint version information and exit",
        "\tdev=target\tSCSI target to use as CD/DVD-Recorder",
        "\tgracetime=#\tset the grace time before starting to write to #.",
        "\ttimeout=#\tset the default SCSI command timeout to #.",
        "\t-verbose,-v\tincrement general verbose level by one",
        "\t-Verbose,-V\tincrement SCSI command transport verbose level by one",
        "\tdriveropts=opt\ta comma separated list of driver options",
        "\t-prcap\t\tprint drive capabilities for MMC compliant drives",
        "\t-inq\t\tdo an inquiry for the drive and exit",
        "\t-scanbus\tscan the SCSI and IDE buses and exit",
        "\t-overburn\tallow to write more than the official size of a medium",
        "\t-useinfo\tuse *.inf files to overwrite audio options.",
        "\tspeed=#\t\tset speed of drive",
        "\tblank=type\tblank a CD-RW disc (see blank=help)",
        "\t-load\t\tload the disk and exit (works only with tray loader)",
        "\t-eject\t\teject the disk after doing the work",
        "\t-dummy\t\tdo everything with laser turned off",
        "\t-msinfo\t\tretrieve multi-session info for genisoimage",
        "\t-toc\t\tretrieve and print TOC/PMA data",
        "\t-atip\t\tretrieve and print ATIP data",
        "\t-multi\t\tgenerate a TOC that allows multi session",
        "\t-waiti\t\twait until input is available before opening SCSI",
        "\t-tao\t\tWrite disk in TAO mode.",
        "\t-dao\t\tWrite disk in SAO mode.",
        "\t-sao\t\tWrite disk in SAO mode.",
        "\ttsize=#\t\tLength of valid data in next track",
        "\tpadsize=#\tAmount of padding for next track",
        "\t-text\t\tWrite CD-Text from information from *.inf or *.cue files",
        "\t-audio\t\tSubsequent tracks are CD-DA audio tracks",
        "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)",
        "\t-isosize\tUse iso9660 file system size for next data track",
        "\t-pad\t\tPad data tracks with 15 zeroed sectors",
        "\t\t\tPad audio tracks to a multiple of 2352 bytes",
        "\t-nopad\t\tDo not pad data tracks (default)"};
    for (const char* line : lines)
        err("%s\n", line);
}

void blankUsage() {
    // Printed for blank=help and after a bad type. The words here and the table of modes in
    // Recorder::blank have to be kept in step, since that table decides what is accepted.
    err("Blanking options:\n");
    static const char* const lines[] = {
        "\tall\t\tblank the entire disk",
        "\tdisc\t\tblank the entire disk",
        "\tdisk\t\tblank the entire disk",
        "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)",
        "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)",
        "\ttrack\t\tblank a track",
        "\tunclose\t\tunclose last session",
        "\tsession\t\tblank last session"};
    for (const char* line : lines)
        err("%s\n", line);
}

std::vector<int> cdb10(int opcode, long long lba, long long count) {
    // A ten-byte command with the address in bytes 2 to 5 and the count in bytes 7 and 8, both
    // high byte first. Opcode 0x2A with address 1000 and count 31 gives 2A 00 00 00 03 E8 00 00 1F
    // 00. The count has 16 bits, so anything above 65535 would lose its upper part.
    return {opcode,
            0,
            static_cast<int>(lba >> 24 & 0xFF),
            static_cast<int>(lba >> 16 & 0xFF),
            static_cast<int>(lba >> 8 & 0xFF),
            static_cast<int>(lba & 0xFF),
            0,
            static_cast<int>(count >> 8 & 0xFF),
            static_cast<int>(count & 0xFF),
            0};
}

// Lists the emulated drives in groups of eight, one group per bus, in the order the emulator
// directory returns them. It needs no dev=, and cdrecordMain calls it before looking for a drive;
// with a dev= prefix the list stays empty and each slot shows "*".
int scanbus(const Options& o) {
    out("%s\n", versionLine);
    std::string prefix;
    if (!o.dev.empty()) {
        prefix = o.dev;
        // Trailing colons are taken off so that the next line can add exactly one: "ATAPI",
        // "ATAPI:" and "ATAPI::" are all shown as 'ATAPI:'.
        while (!prefix.empty() && prefix.back() == ':')
            prefix.pop_back();
        out("scsidev: '%s:'\n", prefix.c_str());
        out("devname: '%s'\n", prefix.c_str());
        out("scsibus: -1 target: -1 lun: -1\n");
        out("Warning: Using ATA Packet interface.\n");
    }
    out("Linux sg driver version: 3.5.36\n");
    out("Using libscg version 'schily-0.8'.\n");
    std::vector<Drive> drives;
    std::string root = SimDir::fromEnvironment();
    // The emulated drives sit on the SCSI bus only; the ATAPI transport finds none.
    if (!root.empty() && prefix.empty())
        drives = SimDir(root).drives();
    // Rounds up to full buses, so 9 drives need 2. The minimum of 1 makes a scan without drives
    // still print one bus with eight empty slots.
    int buses = std::max(1, static_cast<int>((drives.size() + 7) / 8));
    for (int bus = 0; bus < buses; bus++) {
        out("scsibus%d:\n", bus);
        for (int target = 0; target < 8; target++) {
            size_t index = static_cast<size_t>(bus * 8 + target);
            if (index < drives.size()) {
                const Drive& d = drives[index];
                // The third number is a hundred per bus plus the target: the drive at index 10
                // sits on bus 1, target 2, and is shown as "1,2,0" and 102.
                out("\t%d,%d,0\t%3d) '%s' '%s' '%s' Removable CD-ROM\n", bus, target,
                    bus * 100 + target, padded(d.vendor, 8).c_str(), padded(d.model, 16).c_str(),
                    padded(d.revision, 4).c_str());
            } else
                out("\t%d,%d,0\t%3d) *\n", bus, target, bus * 100 + target);
        }
    }
    return 0;
}

void waitForInput() {
    // Waits without a time limit until standard input has data or is closed, and reads nothing, so
    // the bytes are still there for the track. A signal that merely interrupts the wait starts it
    // again.
    struct pollfd p = {0, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

// One run of the tool on one drive. run picks the actions and their order; the methods print what
// the real tool would and return the exit status. The medium's state is passed in as a snapshot,
// and blank loads it afresh before changing it. The options and the drive are held by reference
// and must outlive the object.
class Recorder {
public:
    // throttle is built with speed(), which reads o, so o has to stay declared ahead of throttle:
    // members are initialised in the order of their declaration. The SCSI trace stays off for
    // cdrskin, whatever -V says.
    Recorder(const Options& options, const Drive& d)
        : o(options), drive(d), trace(d, options.scsiVerbose > 0 && !skin(), tool),
          throttle(rateFromEnvironment() * speed()) {}

    int run();

private:
    // Used for the pacing as well as for the messages, so both agree on 8 when no speed or speed 0
    // was given.
    int speed() const { return o.speed > 0 ? static_cast<int>(o.speed) : 8; }
    void header() const;
    void inquiry() const;
    void driverInfo() const;
    void capabilities() const;
    void testUnitReady(bool consume) const;
    void modeSense() const;
    void atipInfo(const MediumState& s) const;
    void blocksLine(const MediumState& s, long long sectors) const;
    int msinfo() const;
    int toc(const MediumState& s) const;
    int blank(const MediumState& s);
    int write(const MediumState& s);
    bool openTracks();
    void closeTracks();
    // partial is the spoilt track up to where it stopped, lba the address shown in the failed
    // command. Write errors use the default sense; an empty drive buffer passes its own.
    int failWrite(const Track& partial, long long lba, const Sense& why = sense::writeError);
    void grace() const;

    const Options& o;
    const Drive& drive;
    ScsiTrace trace;
    Throttle throttle;
    // The working copy of the tracks, with their open descriptors. openTracks fills it and
    // closeTracks empties it.
    std::vector<TrackArg> tracks;
};

// Opens each run except -msinfo, which prints its own shorter beginning.
void Recorder::header() const {
    if (skin()) {
        skinBanner();
        out("scsidev: '%s'\n", o.dev.c_str());
        return;
    }
    kernelWarnings();
    out("%s\n", versionLine);
    out("scsidev: '%s'\n", o.dev.c_str());
    out("scsibus: %d target: %d lun: %d\n", drive.bus(), drive.target(), drive.lun());
    out("Linux sg driver version: 3.5.36\n");
    out("Using libscg version 'schily-0.8'.\n");
    if (o.burnfree)
        out("Driveropts: 'burnfree'\n");
}

void Recorder::inquiry() const {
    if (skin()) {
        out("cdrskin: pseudo-inquiry on drive 0\n");
        out("Device type    : Removable CD-ROM\n");
        out("Vendor_info    : '%s'\n", padded(drive.vendor, 8).c_str());
        out("Identifikation : '%s'\n", padded(drive.model, 16).c_str());
        out("Revision       : '%s'\n", padded(drive.revision, 4).c_str());
        return;
    }
    // 0x24 is the allocation length of the INQUIRY command, the 36 bytes that the verbose line
    // below speaks of.
    trace.command("inquiry", {0x12, 0, 0, 0, 0x24, 0});
    if (trace.verbose())
        out("Got 36 (0x24), expecting 36 (0x24) bytes of data.\n");
    out("Device type    : Removable CD-ROM\n");
    out("Version        : 0\n");
    out("Response Format: 2\n");
    out("Capabilities   : \n");
    out("Vendor_info    : '%s'\n", padded(drive.vendor, 8).c_str());
    out("Identifikation : '%s'\n", padded(drive.model, 16).c_str());
    out("Revision       : '%s'\n", padded(drive.revision, 4).c_str());
    // Writing DVDs is tested first, because a drive that writes DVDs also has a list of writable
    // media that is not empty and would otherwise be announced as a plain CD writer.
    if (drive.writesDvd())
        out("Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n");
    else if (!drive.writes.empty())
        out("Device seems to be: Generic mmc CD-RW.\n");
    else
        out("Device seems to be: Generic mmc2 DVD-ROM.\n");
}

void Recorder::driverInfo() const {
    if (skin()) {
        // cdrskin names the write modes of a writer and the speed libburn gives it (in
        // kB/s and CD units); a drive that writes nothing has no modes.
        out("Driver flags   : %s\n", drive.writes.empty() ? "" : "BURNFREE");
        out("Supported modes: %s\n", drive.writes.empty() ? "" : "TAO SAO");
        std::vector<int> speeds = drive.writeSpeeds();
        // The first entry of the list stands for the drive's speed; a drive without any shows 0
        // and 0.0x. At 7056 kB/s the division by 176.4 gives 40.0x.
        int kBs = speeds.empty() ? 0 : speeds.front();
        out("cdrskin: burn_drive_get_write_speed = %d  (%.1fx)\n", kBs, kBs / 176.4);
        return;
    }
    if (drive.writes.empty()) {
        out("Using generic SCSI-3/mmc CD-ROM driver (mmc_cd).\n");
        out("Driver flags   : MMC-3 SWABAUDIO \n");
        out("Supported modes: \n");
        return;
    }
    out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
    out("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
    out("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
}

// Prints the capability page from what the drive is configured to read and write. Several lines
// are the same for all drives, such as the tray, the multi-session support and the read speed of
// 7056 kB/s; the others follow canRead, canWrite and the list of write speeds.
void Recorder::capabilities() const {
    auto does = [](bool yes) { return yes ? "Does" : "Does not"; };
    out("\nDrive capabilities, per MMC-3 page 2A:\n\n");
    out("  %s read CD-R media\n", does(drive.canRead("CD-R")));
    out("  %s write CD-R media\n", does(drive.canWrite("CD-R")));
    out("  %s read CD-RW media\n", does(drive.canRead("CD-RW")));
    out("  %s write CD-RW media\n", does(drive.canWrite("CD-RW")));
    out("  %s read DVD-ROM media\n", does(drive.canRead("DVD-ROM")));
    out("  %s read DVD-R media\n", does(drive.canRead("DVD-R")));
    out("  %s write DVD-R media\n", does(drive.canWrite("DVD-R")));
    out("  %s read DVD-RAM media\n", does(drive.canRead("DVD-RAM")));
    out("  %s write DVD-RAM media\n", does(drive.canWrite("DVD-RAM")));
    out("  %s support test writing\n\n", does(!drive.writes.empty()));
    out("  Does read Mode 2 Form 1 blocks\n");
    out("  Does read Mode 2 Form 2 blocks\n");
    out("  Does read digital audio blocks\n");
    out("  %s support Buffer-Underrun-Free recording\n", does(!drive.writes.empty()));
    out("  Does read multi-session CDs\n\n");
    out("  Loading mechanism type: tray\n");
    out("  Does support ejection of CD via START/STOP command\n\n");
    bool dvd = drive.canRead("DVD-ROM");
    out("  Maximum read  speed: %5d kB/s (CD %3dx, DVD %2dx)\n", 7056, 40, dvd ? 16 : 0);
    // A drive reports one rate in kB/s; the tool shows it in CD and in DVD units.
    std::vector<int> speeds = drive.writeSpeeds();
    // Whole-number divisions: 7056 kB/s shows as CD 40x and DVD 5x. A drive that cannot write
    // leaves out this line and the speed list.
    if (!speeds.empty())
        out("  Maximum write speed: %5d kB/s (CD %3dx, DVD %2dx)\n", speeds.front(),
            speeds.front() / 176, speeds.front() / 1385);
    out("  Buffer size in KB: 2048\n");
    if (!speeds.empty())
        out("  Number of supported write speeds: %zu\n", speeds.size());
    for (size_t i = 0; i < speeds.size(); i++)
        out("  Write speed # %zu: %5d kB/s CLV/PCAV (CD %3dx, DVD %2dx)\n", i, speeds[i],
            speeds[i] / 176, speeds[i] / 1385);
    // The profile list of the MMC-4 feature list: what the drive knows beyond page 2A.
    static const std::pair<const char*, const char*> profiles[] = {
        {"BD-RE", "0x0043 (BD-RE)"},
        {"BD-R", "0x0041 (BD-R sequential recording)"},
        {"BD-ROM", "0x0040 (BD-ROM)"},
        {"DVD+R-DL", "0x002B (DVD+R/DL)"},
        {"DVD+R", "0x001B (DVD+R)"},
        {"DVD+RW", "0x001A (DVD+RW)"},
        {"DVD-R-DL", "0x0015 (DVD-R/DL sequential recording)"},
        {"DVD-RW", "0x0014 (DVD-RW sequential recording)"},
        {"DVD-RAM", "0x0012 (DVD-RAM)"},
        {"DVD-R", "0x0011 (DVD-R sequential recording)"},
        {"DVD-ROM", "0x0010 (DVD-ROM)"},
        {"CD-RW", "0x000A (CD-RW)"},
        {"CD-R", "0x0009 (CD-R)"},
        {"CD-ROM", "0x0008 (CD-ROM)"}};
    out("\n");
    // Goes in the order of the table, from BD over DVD to CD. Reading or writing a medium is
    // enough for its profile, so a reader also lists recordable kinds it can read.
    for (const auto& [medium, profile] : profiles)
        if (drive.canRead(medium) || drive.canWrite(medium))
            out("  Profile: %s \n", profile);
}

// Sends one readiness poll and prints its outcome. With consume set, a pending not-ready fault is
// asked for through takeNotReadyPoll; without it the fault is only looked up in the loaded state.
// run consumes for -inq and merely looks on the way to other work, so that a verbose run does not
// use up polls meant for a waiting server.
void Recorder::testUnitReady(bool consume) const {
    MediumState s = drive.load();
    // Stays null when the drive is ready, which makes the traced command a success. The fault
    // outranks the tray, and an open tray outranks a missing medium, so exactly one reason is
    // reported.
    const Sense* failed = nullptr;
    bool becoming =
        consume ? faults::takeNotReadyPoll(drive) : s.fault == faults::notReady && s.faultCount > 0;
    if (becoming)
        failed = &sense::becomingReady;
    else if (s.trayOpen)
        failed = &sense::noMediumTrayOpen;
    else if (!s.hasMedium())
        failed = &sense::noMediumTrayClosed;
    trace.command("test unit ready", {0, 0, 0, 0, 0, 0}, failed, "test unit ready");
}

void Recorder::modeSense() const {
    // The whole answer belongs to the trace, so without verbose output there is nothing to do.
    if (!trace.verbose())
        return;
    MediumState s = drive.load();
    // Medium type byte of the mode header: 70h no disc with the door closed, 71h door
    // open; for a loaded disc a data medium code with the low bit clear.
    int type = s.trayOpen ? 0x71 : !s.hasMedium() ? 0x70 : s.erasable ? 0x20 : 0x10;
    trace.command("mode sense g1", {0x5A, 0, 0x2A, 0, 0, 0, 0, 0, 0xFE, 0});
    out("Mode Sense Data 00 3E %02X 00 00 00 00 00 2A 38 3F 37 F1 77 29 23\n", type);
}

void Recorder::atipInfo(const MediumState& s) const {
    // Most of these lines are fixed text; only the erasable flag, the capacity and the
    // manufacturer come from the medium. The callers skip it for pressed discs and have turned
    // DVDs away before, since neither carries ATIP data.
    out("ATIP info from disk:\n");
    out("  Indicated writing power: 4\n");
    out("  Is not unrestricted\n");
    out("  %s\n", s.erasable ? "Is erasable" : "Is not erasable");
    if (s.erasable)
        out("  Disk sub type: High speed Rewritable (CAV) media (1)\n");
    else
        out("  Disk sub type: Medium Type A, high Beta category (A+) (3)\n");
    out("  ATIP start of lead in:  -11634 (%s)\n", msf(-11634, '/').c_str());
    out("  ATIP start of lead out: %lld (%s)\n", s.capacity, msf(s.capacity, '/').c_str());
    out("Disk type:    %s\n",
        s.erasable ? "Phase change" : "Short strategy type (Phthalocyanine or similar)");
    out("Manuf. index: %d\n", s.manufacturer);
    out("Manufacturer: %s\n", s.manufacturer == 3    ? "CMC Magnetics Corporation"
                              : s.manufacturer == 19 ? "Ricoh Company Limited"
                                                     : "Unknown manufacturer");
}

void Recorder::blocksLine(const MediumState& s, long long sectors) const {
    // cdrskin never tells the capacity in these words.
    if (skin())
        return;
    // Free blocks before this session. The last number may go negative, because write prints the
    // line ahead of its own check: with 360000 blocks in all, 100000 used and 280000 to write it
    // shows 260000 and -20000.
    long long current = s.capacity - s.usedBlocks();
    out("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n", s.capacity, current,
        current - sectors);
}

int Recorder::msinfo() const {
    // Prints the two numbers a following session is built with: the start of the last session and
    // the next writable address. A disc without a session or one that is closed has no such pair,
    // so these cases end with an error status and no numbers.
    MediumState s = driveops::loadForData(drive);
    if (skin()) {
        skinBanner();
        if (s.status != "appendable") {
            out("cdrskin: FATAL : -msinfo can only operate on appendable (i.e. -multi) discs\n");
            skinStatus(s);
            return 12;
        }
        out("%lld,%lld\n", s.lastSessionStart(), s.nextWritable());
        return 0;
    }
    kernelWarnings();
    // The medium is tested before its status, so an empty drive gets the message about the missing
    // disc. The two tests after it tell a blank disc, which has no session to start from, from a
    // closed one, which has no room to go on.
    if (!s.hasMedium()) {
        err("%s: No disk / Wrong disk!\n", tool);
        return 255;
    }
    if (s.status == "blank") {
        err("%s: Cannot read session offset\n", tool);
        return 255;
    }
    if (s.status == "closed") {
        err("%s: Cannot read first writable address\n", tool);
        return 255;
    }
    out("%lld,%lld\n", s.lastSessionStart(), s.nextWritable());
    return 0;
}

int Recorder::toc(const MediumState& s) const {
    // A disc without tracks has no table of contents. The 255 also keeps run from going on to
    // blank or write in the same call.
    if (s.status == "blank" || s.tracks.empty()) {
        err("%s: Cannot read TOC header\n", tool);
        return 255;
    }
    out("first: 1 last %zu\n", s.tracks.size());
    for (size_t i = 0; i < s.tracks.size(); i++) {
        const Track& t = s.tracks[i];
        // The number in brackets is the address in 512-byte blocks, four to a 2048-byte sector, so
        // sector 1000 shows 4000. Control is 4 for data and 0 for audio, and audio has no data
        // mode, shown as -1.
        out("track:%4zu lba: %9lld (%9lld) %s adr: 1 control: %d mode: %d\n", i + 1, t.start,
            t.start * 4, msf(t.start).c_str(), t.audio ? 0 : 4, t.audio ? -1 : 1);
    }
    long long end = s.dataEnd();
    // The lead-out starts where the data ends and takes its control value from the last track. The
    // early return above guarantees that there is one.
    out("track:lout lba: %9lld (%9lld) %s adr: 1 control: %d mode: -1\n", end, end * 4,
        msf(end).c_str(), s.tracks.back().audio ? 0 : 4);
    return 0;
}

void Recorder::grace() const {
    // The announcement is printed in any case; the wait is left out when the environment sets no
    // positive rate, so unpaced runs do not lose the grace time.
    out("Last chance to quit, starting %s write in %4d seconds. Operation starts.\n",
        o.dummy ? "dummy" : "real", o.gracetime);
    if (rateFromEnvironment() > 0)
        sleepSeconds(o.gracetime);
}

// Checks the mode and the medium, announces the work, waits the grace time and the time the
// blanking takes, and changes the stored state last. Up to that point a failure or an interruption
// leaves the disc as it was. run goes on to write tracks only when this returns 0.
int Recorder::blank(const MediumState& s) {
    std::string mode = o.blank;
    static const char* const modes[] = {"all",     "disc",  "disk",    "fast",
                                        "minimal", "track", "unclose", "session"};
    if (mode == "help") {
        blankUsage();
        return 0;
    }
    // Exact words only: unlike the real tool's many option forms, an abbreviation is a bad type
    // here and brings up the list.
    if (std::none_of(std::begin(modes), std::end(modes),
                     [&mode](const char* m) { return mode == m; })) {
        err("%s: Bad blanking type '%s'.\n", tool, mode.c_str());
        blankUsage();
        return 255;
    }
    // DVDs are refused ahead of the ATIP lines, which apply to CDs.
    if (s.isDvd()) {
        err("%s: Found DVD media but DVD-R/DVD-RW support code is missing.\n", tool);
        return 255;
    }
    out("Current Secsize: 2048\n");
    if (!s.isRom())
        atipInfo(s);
    // Both the disc and the drive have to allow it: a CD-R fails by not being erasable, a CD-RW in
    // a drive that only reads by canWrite. The failed command is traced before the plain message.
    if (!s.erasable || !drive.canWrite(s.medium)) {
        trace.command("blank unit", {0xA1, mode == "all" ? 0 : 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                      &sense::incompatibleFormat, "blank unit", 9600);
        err("%s: Cannot blank disk, aborting.\n", tool);
        return 255;
    }
    blocksLine(s, 0);
    out("Starting to write CD/DVD at speed %d in %s BLANK mode for single session.\n", speed(),
        o.dummy ? "dummy" : "real");
    grace();
    if (faults::take(drive, faults::reload)) {
        // The run ends with 255 whether or not someone answers. The wait happens on a terminal
        // only; with a pipe as standard input it could last until the other side closes it.
        out("Re-load disk and hit <CR>\n");
        if (isatty(0))
            waitForInput();
        return 255;
    }
    double start = now();
    // How much work the mode stands for, used for the pause alone. Unclosing keeps it at 0.
    long long blocks = 0;
    if (mode == "all" || mode == "disc" || mode == "disk") {
        out("Blanking entire disk\n");
        blocks = s.capacity;
    } else if (mode == "fast" || mode == "minimal") {
        out("Blanking PMA, TOC, pregap\n");
        blocks = 4500;
    } else if (mode == "session") {
        out("Blanking last session\n");
        std::vector<Session> list = s.sessions();
        // From the start to the end of the last session, so its length depends on the disc: a
        // session from 11400 to 61400 is charged 50000 blocks. Without sessions the charge is 0.
        blocks = list.empty() ? 0 : list.back().end - list.back().start;
    } else if (mode == "track") {
        out("Blanking a track\n");
        blocks = s.tracks.empty() ? 0 : s.tracks.back().length;
    } else
        out("Unclosing last session\n");
    // Comes before the test for a dummy run, so a rehearsal takes as long as the real blanking.
    throttle.pause(blocks * sectorBytes);
    if (!o.dummy) {
        // The state is loaded again under the lock instead of using s, which dates from before the
        // grace time and the pause. Saving from s could undo a change another process made to the
        // drive meanwhile.
        DriveLock lock(drive);
        MediumState m = drive.load();
        if (mode == "session" || mode == "track") {
            // Session mode drops all tracks of this session, track mode just the final one, which
            // may leave an earlier track of the same session in place. Either way the disc stays
            // appendable while a track remains and turns blank when the last one goes.
            int last = m.lastSession();
            if (mode == "session")
                m.tracks.erase(std::remove_if(m.tracks.begin(), m.tracks.end(),
                                              [last](const Track& t) { return t.session == last; }),
                               m.tracks.end());
            else if (!m.tracks.empty())
                m.tracks.pop_back();
            m.status = m.tracks.empty() ? "blank" : "appendable";
        } else if (mode == "unclose") {
            // A disc without tracks has no session to reopen, so its status is left alone.
            if (!m.tracks.empty())
                m.status = "appendable";
        } else {
            m.tracks.clear();
            m.status = "blank";
        }
        // CD-TEXT describes tracks, so it goes when the last of them is gone and stays while some
        // remain.
        if (m.tracks.empty())
            m.cdText.clear();
        // Cuts the disc file to the end of what is left. This uses the edited track list, so it
        // has to follow the changes above; the state is saved after it.
        driveops::truncateDisc(drive, m.dataEnd() * sectorBytes);
        drive.save(m);
    }
    out("Blanking time: %8.3fs\n", now() - start);
    return 0;
}

// Opens each track and works out its size. -isosize wins over tsize=, which wins over the size of
// a regular file; a pipe with none of these keeps -1 for unknown. On failure it returns false with
// the earlier tracks still open, and write closes them.
bool Recorder::openTracks() {
    tracks = o.tracks;
    for (TrackArg& t : tracks) {
        if (t.path == "-") {
            t.fd = 0;
        } else {
            t.fd = open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
            // A track read from another drive (a copy with -isosize) may be named by
            // the device the server derived from the bus scan, such as /dev/sr2.
            Drive source;
            // Tried only after the plain open failed, so an existing file of that name is
            // preferred. The track is then the disc file of the drive found.
            if (t.fd < 0 && locateDrive(t.path, source)) {
                driveops::loadForData(source);
                t.fd = open(source.disc().c_str(), O_RDONLY | O_CLOEXEC);
            }
            if (t.fd < 0) {
                err("%s: %s. Cannot open '%s'.\n", tool, strerror(errno), t.path.c_str());
                return false;
            }
        }
        struct stat st;
        bool regular = fstat(t.fd, &st) == 0 && S_ISREG(st.st_mode);
        if (t.isosize) {
            long long sectors = 0;
            // The size comes from the volume descriptor of the image, not from the file: a track
            // read off a disc file may be followed by more data than the volume holds.
            if (!iso9660::volumeSpaceSize(t.fd, 0, sectors)) {
                err("%s: Cannot get ISO-9660 size of '%s'.\n", tool, t.path.c_str());
                return false;
            }
            t.size = sectors * sectorBytes;
        } else if (t.tsize >= 0)
            t.size = t.tsize;
        else if (regular)
            t.size = st.st_size;
        if (t.audio && regular) {
            // The payload of a WAV file is its "data" chunk.
            unsigned char head[12];
            // Both markers must match, else the file is taken as raw audio from its first byte.
            // pread leaves the file position alone, so the later reading starts at 0 unless an
            // offset is set.
            if (pread(t.fd, head, 12, 0) == 12 && memcmp(head, "RIFF", 4) == 0 &&
                memcmp(head + 8, "WAVE", 4) == 0) {
                long long pos = 12;
                unsigned char chunk[8];
                // Walks the chunks until "data" turns up. Each has a four-letter name and a
                // four-byte length ahead of its content; the walk ends at the end of the file, and
                // then the whole file counts as payload.
                while (pread(t.fd, chunk, 8, static_cast<off_t>(pos)) == 8) {
                    // The length is stored low byte first. The top byte is widened before the
                    // shift, since from 0x80 on it would not fit a signed 32-bit number and the
                    // length could come out negative.
                    long long length = chunk[4] | chunk[5] << 8 | chunk[6] << 16 |
                                       static_cast<long long>(chunk[7]) << 24;
                    if (memcmp(chunk, "data", 4) == 0) {
                        t.offset = pos + 8;
                        // A header may claim more than the file holds, so the smaller value
                        // counts. This replaces a size given by tsize=.
                        t.size = std::min(length, st.st_size - t.offset);
                        break;
                    }
                    // Chunks start at even offsets, so an odd length is followed by one filler
                    // byte: a chunk of 5 bytes moves the position on by 8 + 5 + 1 = 14.
                    pos += 8 + length + (length & 1);
                }
            }
            // 4704 bytes are two whole frames and pass; 5000 bytes are refused unless -pad is set,
            // in which case trackBlocks rounds them up to 3 frames. An unknown size cannot be
            // checked and is let through.
            if (t.size >= 0 && t.size % audioFrameBytes != 0 && !t.pad) {
                err("%s: Bad audio track size %lld for track %02zu.\n", tool, t.size,
                    static_cast<size_t>(&t - tracks.data()) + 1);
                err("%s: Audio tracks need to be a multiple of 2352 bytes; use -pad.\n", tool);
                return false;
            }
        }
    }
    return true;
}

void Recorder::closeTracks() {
    // Descriptor 0 is standard input and -1 was not opened, so neither is closed. Emptying the
    // list makes a second call do nothing.
    for (TrackArg& t : tracks)
        if (t.fd > 0)
            close(t.fd);
    tracks.clear();
}

// The CD-TEXT of the audio tracks from the .inf file beside each (track.wav gives
// track.inf), as "-useinfo" takes it: lines "Name=<tab>'value'"; the album's fields from
// the first file that has them. `before` tracks are on the disc already.
std::map<std::string, std::string> cdTextOf(const std::vector<TrackArg>& tracks, size_t before) {
    std::map<std::string, std::string> text;
    static const std::pair<const char*, const char*> fields[] = {
        {"Tracktitle", "title"},
        {"Performer", "performer"},
        {"Albumtitle", "album.title"},
        {"Albumperformer", "album.performer"}};
    for (size_t i = 0; i < tracks.size(); i++) {
        const TrackArg& t = tracks[i];
        // The .inf name replaces the last suffix of the path. Data tracks and names without a dot,
        // such as "-", have no file of their own to look for, and a missing file is passed over
        // without a message.
        size_t dot = t.path.rfind('.');
        if (!t.audio || dot == std::string::npos)
            continue;
        std::ifstream file(t.path.substr(0, dot) + ".inf", std::ios::binary);
        if (!file)
            continue;
        std::string content((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
        for (const std::string& raw : split(content, '\n')) {
            std::string line = trimRight(raw);
            size_t eq = line.find('=');
            // A line with "=" in it is not empty, so looking at its first character after that
            // test is within bounds.
            if (eq == std::string::npos || line[0] == '#')
                continue;
            std::string name = line.substr(0, eq);
            std::string value = line.substr(eq + 1);
            // A value of nothing but blanks is erased completely, as the search then returns npos,
            // and the empty value is skipped in the loop below.
            value.erase(0, value.find_first_not_of(" \t"));
            // Quotes are removed as a pair; the length test keeps a single quote character from
            // counting as both ends.
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
                value = value.substr(1, value.size() - 2);
            for (const auto& [field, key] : fields) {
                if (name != field || value.empty())
                    continue;
                // emplace leaves an existing entry alone, so the first file that names the album
                // wins. Track fields get the track's number on the disc in front: with 3 tracks
                // recorded before, the second new one stores "5.title". Data tracks are counted
                // too, which keeps the numbers in line with the disc.
                if (std::strncmp(key, "album.", 6) == 0)
                    text.emplace(key, value);
                else
                    text[std::to_string(before + i + 1) + "." + key] = value;
            }
        }
    }
    return text;
}

// Length of a track on the medium: sectors for data, frames for audio, padding included.
long long trackBlocks(const TrackArg& t, long long payload) {
    // Audio is rounded up to whole frames and gets no further padding. For data the payload and
    // padsize= are rounded up separately and -pad adds 15: 5000 bytes with padsize 3000 and -pad
    // make 3 + 2 + 15 = 20 sectors of 2048 bytes. write calls this with the expected size for the
    // listing and again with the bytes received.
    if (t.audio)
        return (payload + audioFrameBytes - 1) / audioFrameBytes;
    long long sectors = (payload + sectorBytes - 1) / sectorBytes;
    sectors += (t.padBytes + sectorBytes - 1) / sectorBytes;
    if (t.pad)
        sectors += 15;
    return sectors;
}

// Common end of a write that broke off: prints the failed command and the messages, hands the
// partial track to spoil and returns 255. The blank line first ends the progress line, which stops
// at a carriage return. Callers close the disc file and the tracks beforehand, as nothing here
// does.
int Recorder::failWrite(const Track& partial, long long lba, const Sense& why) {
    out("\n");
    trace.command("write g1", cdb10(0x2A, lba, 31), &why, "write_g1", 100);
    err("write track data: error after %lld bytes\n", partial.length * sectorBytes);
    err("%s: A write error occured.\n", tool);
    err("%s: Please properly read the error message above.\n", tool);
    driveops::spoil(drive, partial);
    return 255;
}

// Opens and lists the tracks, runs the checks that can refuse the disc, waits the grace time,
// copies track by track into the drive's disc file and at the end adds the session. The disc file
// is opened only after the checks, so a refusal leaves it alone. Until addSession the new tracks
// exist only in written; a failure on the way goes through spoil instead.
int Recorder::write(const MediumState& s) {
    if (s.isDvd()) {
        err("%s: Found DVD media but DVD-R/DVD-RW support code is missing.\n", tool);
        return 255;
    }
    if (!openTracks()) {
        // A later track may have failed after earlier ones were opened, so these are closed here.
        closeTracks();
        return 255;
    }
    long long total = 0;
    // One track of unknown length is enough to drop the totals and the test for free space; such a
    // disc is written as far as the stream goes.
    bool sizeKnown = true;
    for (size_t i = 0; i < tracks.size(); i++) {
        const TrackArg& t = tracks[i];
        if (t.size < 0) {
            sizeKnown = false;
            out("Track %02zu: %s  unknown length", i + 1, t.audio ? "audio" : "data ");
        } else {
            long long blocks = trackBlocks(t, t.size);
            total += blocks;
            // Audio length as minutes, seconds and hundredths at 75 frames a second, 4500 a
            // minute. 20000 frames give 4 minutes, 266 % 60 = 26 seconds and 50 * 100 / 75 = 66
            // hundredths, shown as 04:26.66.
            if (t.audio)
                out("Track %02zu: audio %4lld MB (%02lld:%02lld.%02lld) no preemp %s", i + 1,
                    t.size / mib, blocks / 4500, blocks / 75 % 60, blocks % 75 * 100 / 75,
                    t.pad ? "pad" : "");
            else
                out("Track %02zu: data  %4lld MB        ", i + 1, blocks * sectorBytes / mib);
        }
        if (t.padBytes > 0)
            out(" padsize: %4lld KB", t.padBytes / 1024);
        out("\n");
    }
    if (sizeKnown) {
        out("Total size:     %4lld MB (%s) = %lld sectors\n", total * sectorBytes / mib,
            msf(total - 150, '.').c_str(), total);
        out("Lout start:     %4lld MB (%s) = %lld sectors\n", total * sectorBytes / mib,
            msf(total, '/').c_str(), total);
    }
    out("Current Secsize: 2048\n");
    if (!s.isRom())
        atipInfo(s);
    if (s.isRom() || !drive.canWrite(s.medium)) {
        trace.command("write g1", cdb10(0x2A, 0, 31), &sense::incompatibleFormat, "write_g1", 100);
        err("%s: Cannot write medium: not a recordable disc of this drive.\n", tool);
        closeTracks();
        return 255;
    }
    // On a closed disc the fault is not asked for, so it stays pending for a run in which it would
    // make the difference.
    if (s.status == "closed" || faults::take(drive, faults::firstWritableAddress)) {
        trace.command("read track info", {0x52, 1, 0, 0, 0, 0xFF, 0, 0, 0x1C, 0},
                      &sense::invalidTrack, "read track info");
        err("%s: Cannot read first writable address\n", tool);
        closeTracks();
        return 255;
    }
    if (faults::take(drive, faults::highSpeedMedium)) {
        err("%s: Trying to use high speed medium on low speed writer.\n", tool);
        err("%s: Cannot write. Use -force to override.\n", tool);
        closeTracks();
        return 255;
    }
    // total holds just the tracks of known length, so with a pipe among them the remaining blocks
    // are shown too high.
    blocksLine(s, total);
    long long current = s.capacity - s.usedBlocks();
    // cdrskin stops here with its own words and status 1. With -overburn it passes on to the next
    // test and, like the other dialects, gets the warnings and carries on.
    if (sizeKnown && total > current && skin() && !o.overburn) {
        out("cdrskin: FATAL : predicted session size %llds does not fit on media (%llds)\n", total,
            current);
        out("cdrskin: HINT : This test may be disabled by option -force\n");
        out("cdrskin: FATAL : burning failed.\n");
        closeTracks();
        return 1;
    }
    if (sizeKnown && total > current) {
        err("%s: WARNING: Data may not fit on current disk.\n", tool);
        // Without -overburn the warning is followed by the refusal; with it the session is written
        // past the official capacity.
        if (!o.overburn) {
            err("%s: Notice: Use -overburn option to write more than the official disk "
                "capacity.\n",
                tool);
            closeTracks();
            return 255;
        }
        err("%s: Notice: Overburning active. Trying to write more than the official disk "
            "capacity.\n",
            tool);
    }
    if (dialect == Dialect::cdrtools)
        out("Starting to write CD/DVD/BD at speed %5.1f in %s %s mode for %s session.\n",
            static_cast<double>(speed()), o.dummy ? "dummy" : "real", o.dao ? "SAO" : "TAO",
            o.multi ? "multi" : "single");
    else
        out("Starting to write CD/DVD at speed %d in %s %s mode for %s session.\n", speed(),
            o.dummy ? "dummy" : "real", o.dao ? "SAO" : "TAO", o.multi ? "multi" : "single");
    // Comes after the checks, so a hopeless run fails at once instead of making the user wait
    // first.
    grace();
    if (faults::take(drive, faults::reload)) {
        out("Re-load disk and hit <CR>\n");
        if (isatty(0))
            waitForInput();
        closeTracks();
        return 255;
    }
    out("Waiting for reader process to fill input buffer ... input buffer ready.\n");
    out("BURN-Free is %s.\n", o.burnfree ? "ON" : "OFF");
    out("Performing OPC...\n");
    if (faults::take(drive, faults::powerCalibration)) {
        trace.command("send opc information", {0x54, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                      &sense::powerCalibration, "send opc information");
        err("%s: OPC failed.\n", tool);
        closeTracks();
        return 255;
    }
    // Only looked up here, not taken: the fault is to strike in the middle of a track. Other kinds
    // are dropped from this copy of the name, because they have their own places in this method.
    std::string midFault = faults::pending(drive);
    // With the laser off nothing can go wrong on the medium.
    if (o.dummy || (midFault != faults::writeError && midFault != faults::killMidWrite))
        midFault.clear();

    // A dummy run keeps fd at -1; the tracks are read and paced as usual, and the writes and
    // closes below are skipped by testing for that.
    int fd = o.dummy ? -1 : open(drive.disc().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // New tracks begin right behind what is on the disc; lba then moves on by the blocks of each
    // finished track, while sessionStart keeps the beginning.
    long long lba = s.usedBlocks();
    long long sessionStart = lba;
    std::vector<Track> written;
    std::vector<char> buffer(static_cast<size_t>(chunkBytes));
    // Paced from here, after the grace time and the calibration.
    DriveBuffer feed(rateFromEnvironment() * speed() * 1024, o.fifoBytes, driveBufferBytes(),
                     o.burnfree);
    double writeStart = now();
    // Payload bytes without padding, for the average speed and the fifo counts at the end.
    long long totalBytes = 0;
    // Read before writing: the track list is let go on the way.
    std::map<std::string, std::string> cdText;
    if (o.text && o.useinfo)
        cdText = cdTextOf(tracks, s.tracks.size());
    for (size_t i = 0; i < tracks.size(); i++) {
        TrackArg& t = tracks[i];
        int trackNo = static_cast<int>(i + 1);
        out("Starting new track at sector: %lld\n", lba);
        long long unit = t.audio ? audioFrameBytes : sectorBytes;
        // Byte position of the track in the disc file, in units of its own block size: a data
        // track at sector 1000 starts at byte 2048000.
        long long base = lba * unit;
        // Bytes of this track taken from the source so far. The progress shows what has reached
        // the medium instead, which lags behind by the contents of the buffers.
        long long got = 0;
        long long sizeMb = t.size >= 0 ? trackBlocks(t, t.size) * unit / mib : -1;
        long long shownMb = -1;
        // Where a fault in the middle strikes: half the known size, or 512 KiB into a stream whose
        // length is not known.
        long long trigger = t.size >= 0 ? t.size / 2 : 512 * 1024;
        // `done`: the bytes of the track on the medium.
        auto progress = [&](bool force, long long done) {
            // Prints when the whole number of megabytes changes, or when forced, as at the start
            // and the end of a track. The line ends in a carriage return, so each one overwrites
            // the last on a terminal.
            long long mb = done / mib;
            if (!force && mb == shownMb)
                return;
            shownMb = mb;
            if (sizeMb >= 0)
                out("Track %02d: %4lld of %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.\r",
                    trackNo, mb, sizeMb, feed.fifoPercent(), feed.bufferPercent(),
                    static_cast<double>(speed()));
            else
                out("Track %02d: %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.\r", trackNo, mb,
                    feed.fifoPercent(), feed.bufferPercent(), static_cast<double>(speed()));
        };
        progress(true, 0);
        auto midFaultStrikes = [&]() {
            // The empty name is tested first, so take is asked only about a fault that is meant to
            // strike here.
            return !midFault.empty() && faults::take(drive, midFault.c_str());
        };
        auto midFaultResult = [&]() {
            // The blocks are rounded up, so one begun counts as spoilt: 5000 bytes of data are 3
            // sectors. This is worked out before closeTracks empties the list that t refers to.
            Track partial{0, lba, (got + unit - 1) / unit, t.audio};
            if (fd >= 0)
                close(fd);
            if (midFault == faults::killMidWrite) {
                // For a kill the last progress line and the spoilt track come first, because
                // nothing after the kill can be relied on to run.
                progress(true, got);
                driveops::spoil(drive, partial);
                faults::killNow();
            }
            closeTracks();
            return failWrite(partial, lba + partial.length);
        };
        if (t.offset > 0)
            lseek(t.fd, static_cast<off_t>(t.offset), SEEK_SET);
        // With a known size the loop ends exactly there, even if the source goes on, so a WAV
        // file's trailing chunks are not read. Without one it runs until the source ends.
        while (t.size < 0 || got < t.size) {
            long long want = chunkBytes;
            if (t.size >= 0)
                want = std::min(want, t.size - got);
            // An error and the end of the input both leave the loop; for a track of known size the
            // check after the loop tells that something is missing.
            long long n = readFull(t.fd, buffer.data(), static_cast<size_t>(want));
            if (n <= 0)
                break;
            if (fd >= 0 && !pwriteAll(fd, buffer.data(), static_cast<size_t>(n), base + got)) {
                err("%s: %s. Cannot write '%s'.\n", tool, strerror(errno), drive.disc().c_str());
                close(fd);
                closeTracks();
                return 255;
            }
            got += n;
            totalBytes += n;
            if (!feed.arrived(n)) {
                // The drive's buffer ran empty: the track is spoilt where it stopped.
                progress(true, feed.onMedium());
                if (fd >= 0)
                    close(fd);
                closeTracks();
                Track partial{0, lba, (got - n + unit - 1) / unit, t.audio};
                return failWrite(partial, lba + partial.length, sense::lossOfStreaming);
            }
            // Checked after the chunk is stored, so the disc file already holds the data up to the
            // point of failure.
            if (got >= trigger && midFaultStrikes())
                return midFaultResult();
            progress(false, feed.onMedium());
        }
        // A short stream of unknown length still meets the fault before its end.
        if (got > 0 && midFaultStrikes())
            return midFaultResult();
        // Less data than announced is an error. A stream without a size may end anywhere and goes
        // on to the padding.
        if (t.size >= 0 && got < t.size) {
            out("\n");
            err("%s: Input buffer error, aborting.\n", tool);
            if (fd >= 0)
                close(fd);
            closeTracks();
            driveops::spoil(drive, Track{0, lba, (got + unit - 1) / unit, t.audio});
            return 255;
        }
        // Computed from what arrived, which gives streams of unknown length their real block
        // count. 5000 bytes of data without padding make 3 sectors or 6144 bytes, so 1144 zeros
        // are added below.
        long long blocks = trackBlocks(t, got);
        long long padded = blocks * unit;
        // Padding and the tail of the last sector are zeros on the medium.
        if (fd >= 0 && padded > got) {
            std::vector<char> zeros(static_cast<size_t>(padded - got), 0);
            pwriteAll(fd, zeros.data(), zeros.size(), base + got);
        }
        feed.arrived(padded - got);
        // The drive writes out what its buffers still hold of the track.
        while (feed.drainStep(mib))
            progress(false, feed.onMedium());
        // From here on the track counts with its padding, so the last progress line reaches the
        // full size. A stream takes its total from this as well, which lets that line show both
        // numbers.
        got = padded;
        if (sizeMb < 0)
            sizeMb = got / mib;
        progress(true, got);
        out("\n");
        out("Track %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n", trackNo, padded,
            padded, blocks);
        // The first field, the session, is left at 0 for all tracks of this run; start, length and
        // kind are known here.
        written.push_back(Track{0, lba, blocks, t.audio});
        lba += blocks;
    }
    if (fd >= 0)
        close(fd);
    closeTracks();
    double seconds = now() - writeStart;
    out("Writing  time: %8.3fs\n", seconds);
    // The guard avoids a division by zero in a run too short to measure. Single speed is 150 KiB a
    // second for data, so 700 MiB in 600 seconds is 1194.7 KiB a second and shows as 8.0x; the cap
    // keeps unpaced runs to four characters.
    double kibPerSecond = seconds > 0 ? static_cast<double>(totalBytes) / 1024.0 / seconds : 0.0;
    out("Average write speed %5.1fx.\n", std::min(kibPerSecond / 150.0, 99.9));
    out("Min drive buffer fill was %d%%\n", feed.minBufferPercent());
    out("Fixating...\n");
    double fixStart = now();
    // Lead-in and lead-out: longer for the first session of a disc.
    throttle.pause((s.usedBlocks() == 0 ? 11250 : 6750) * sectorBytes);
    out("Fixating time: %8.3fs\n", now() - fixStart);
    // One put and one get per 64 KiB of payload, plus one: 1 MiB gives 17 of each.
    out("%s: fifo had %lld puts and %lld gets.\n", tool, totalBytes / chunkBytes + 1,
        totalBytes / chunkBytes + 1);
    out("%s: fifo was %lld times empty and %lld times full, min fill was %d%%.\n", tool,
        feed.fifoTimesEmpty(), feed.fifoTimesFull(), feed.minFifoPercent());
    // A dummy run ends without touching the state of the disc. In a real one the session is added
    // first and the mismatch fault is applied to it afterwards, from its first block to its end,
    // so the burn itself still reports success.
    if (!o.dummy) {
        driveops::addSession(drive, written, o.multi, cdText);
        if (faults::take(drive, faults::verifyMismatch) && !written.empty())
            faults::corrupt(drive, sessionStart, sessionStart, lba);
    }
    return 0;
}

// Goes from the cheap queries to the work on the disc. -msinfo, -inq, a bare -load, -prcap and a
// bare -eject each end the run by themselves; the others fall through to one loaded medium and may
// be combined, in the order ATIP, TOC, blank, write, eject.
int Recorder::run() {
    // Ahead of the header, so that apart from cdrskin's banner the pair of numbers is the whole
    // regular output.
    if (o.msinfo)
        return msinfo();
    header();
    inquiry();
    if (o.inq) {
        // Only a verbose inquiry asks for the drive's state, and this is the place where polls of
        // a pending not-ready fault are consumed.
        if (trace.verbose()) {
            testUnitReady(true);
            modeSense();
        }
        return 0;
    }
    // Work that needs a medium. It also decides what -load and -eject mean: alone they just move
    // the tray, next to other work -load adds nothing and -eject waits until that work is done.
    bool dataOp = o.toc || o.atip || !o.blank.empty() || !o.tracks.empty();
    if (o.load && !dataOp) {
        driveops::setTray(drive, false);
        return 0;
    }
    if (o.prcap) {
        if (skin()) {
            out("cdrskin: NOTE : ignoring unimplemented option : '-prcap'\n");
            out("cdrskin: NOTE : option is waiting for a volunteer to implement it.\n");
            return 0;
        }
        capabilities();
        return 0;
    }
    driverInfo();
    if (o.eject && !dataOp) {
        driveops::setTray(drive, true);
        return 0;
    }
    if (trace.verbose())
        testUnitReady(false);
    if (!dataOp)
        return 0;
    // From here a disc is needed. The state read now serves ATIP, TOC and blanking.
    MediumState s = driveops::loadForData(drive);
    if (skin())
        skinStatus(s);
    if (!s.hasMedium()) {
        if (skin()) {
            out("cdrskin: FATAL : no media detected.\n");
            return 7;
        }
        err("%s: No disk / Wrong disk!\n", tool);
        return 255;
    }
    // Each following step runs only while this is 0, so a failed blanking prevents the write and a
    // failed write leaves the tray closed.
    int result = 0;
    if (o.atip) {
        if (s.isDvd()) {
            err("%s: Found DVD media but DVD-R/DVD-RW support code is missing.\n", tool);
            result = 255;
        } else if (!s.isRom()) {
            atipInfo(s);
            blocksLine(s, 0);
        }
    }
    if (o.toc && result == 0)
        result = toc(s);
    if (!o.blank.empty() && result == 0)
        result = blank(s);
    // The state is loaded anew, because a blanking just before has changed it: with blank=fast and
    // a track in one call, s would still show the old tracks and the disc could be refused as
    // closed.
    if (!o.tracks.empty() && result == 0)
        result = write(driveops::loadForData(drive));
    if (o.eject && result == 0)
        driveops::setTray(drive, true);
    return result;
}

} // namespace

// Cuts or fills to exactly width characters, as the fixed fields of an inquiry need: "ABC" with
// width 8 gets five spaces. It stands outside the unnamed namespace because the cdrdao personality
// uses it too.
std::string padded(const std::string& text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

// Chooses the dialect, parses, and answers -version, -help and -scanbus without a drive, in that
// order if several are given. Then it finds the drive and leaves the rest to a Recorder, whose
// references to o and drive stay valid as both live until this returns.
int cdrecordMain(const std::vector<std::string>& args) {
    chooseDialect();
    Options o;
    if (!parse(args, o)) {
        err("%s: Bad Option: %s.\n", tool, o.bad.c_str());
        usage();
        return 255;
    }
    if (o.version) {
        versionText();
        return 0;
    }
    if (o.help) {
        usage();
        return 0;
    }
    if (o.scanbus)
        return scanbus(o);
    // -waiti matters only when a track comes from standard input; it holds the run back before the
    // drive is looked up, so the drive stays untouched while the image is still being prepared.
    if (o.waiti && std::any_of(o.tracks.begin(), o.tracks.end(),
                               [](const TrackArg& t) { return t.path == "-"; }))
        waitForInput();
    Drive drive;
    if (o.dev.empty() || !locateDrive(o.dev, drive)) {
        // Left out for -msinfo, so a caller that parses the two numbers does not find a version
        // line in their place.
        if (!o.msinfo)
            out("%s\n", versionLine);
        err("%s: No such file or directory. Cannot open '%s'. Cannot open SCSI driver!\n", tool,
            o.dev.c_str());
        err("%s: For possible targets try 'cdrecord -scanbus'.\n", tool);
        return 255;
    }
    Recorder recorder(o, drive);
    return recorder.run();
}
