// The cdrdao personality: "copy --on-the-fly" of the first session of a master disc
// onto a blank CD, with the master's track listing and "Wrote N of M MB" progress.
#include "Drive.h"
#include "DriveOps.h"
#include "Faults.h"
#include "Tools.h"
#include "Util.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr long long mib = 1024 * 1024;

// Fixed columns of 8, 16 and 4 characters with a space between them, 30 in all; padded, which
// lives with the cdrecord personality, cuts longer names and fills shorter ones.
std::string identity(const Drive& d) {
    return padded(d.vendor, 8) + " " + padded(d.model, 16) + " " + padded(d.revision, 4);
}

void usage() {
    out("Usage: cdrdao <command> [options] [toc-file]\n");
    out("command:\n");
    out("  copy       - copies a CD\n");
    out("  disk-info  - shows information about the inserted medium\n");
}

} // namespace

// Reads all options, then checks the command, finds both drives and checks both media, and opens
// the target's disc file only after that, so a refused copy does not touch it. Refusals return 1;
// a finished copy or simulation returns 0.
int cdrdaoMain(const std::vector<std::string>& args) {
    out("Cdrdao version 1.2.4 - qvbsim drive emulator\n");
    if (args.empty()) {
        usage();
        return 1;
    }
    std::string command = args[0];
    std::string sourceDev;
    std::string targetDev;
    bool simulate = false;
    bool onTheFly = false;
    long long speed = 0;
    // Options accepted without effect. Their value must still be consumed, or the loop would take
    // it for an option of its own and refuse it as illegal.
    static const char* const withValue[] = {"--driver",        "--source-driver", "--buffers",
                                            "--paranoia-mode", "--datafile",      "--read-subchan",
                                            "--tmpdir",        "--cddb-servers"};
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        // Hands over the following argument and moves i past it; false at the end of the list, on
        // which the callers return 1.
        auto next = [&](std::string& v) {
            if (i + 1 >= args.size())
                return false;
            v = args[++i];
            return true;
        };
        std::string v;
        if (a == "--source-device") {
            if (!next(sourceDev))
                return 1;
        } else if (a == "--device") {
            if (!next(targetDev))
                return 1;
        } else if (a == "--speed") {
            if (!next(v) || !parseNumber(v, speed)) {
                out("ERROR: Illegal speed: %s\n", v.c_str());
                return 1;
            }
        } else if (a == "-v") {
            if (!next(v))
                return 1;
        } else if (a == "--simulate")
            simulate = true;
        else if (a == "--on-the-fly")
            onTheFly = true;
        else if (a == "-n" || a == "--eject" || a == "--force" || a == "--keepimage" ||
                 a == "--overburn" || a == "--fast-toc" || a == "--with-cddb")
            continue;
        else if (std::any_of(std::begin(withValue), std::end(withValue),
                             [&a](const char* o) { return a == o; })) {
            if (!next(v))
                return 1;
        } else {
            out("ERROR: Illegal option: %s\n", a.c_str());
            usage();
            return 1;
        }
    }
    if (command != "copy") {
        out("ERROR: Command '%s' is not available here.\n", command.c_str());
        return 1;
    }
    Drive source;
    Drive target;
    if (!locateDrive(sourceDev, source)) {
        out("ERROR: Cannot setup source device %s.\n", sourceDev.c_str());
        return 1;
    }
    if (!locateDrive(targetDev, target)) {
        out("ERROR: Cannot setup device %s.\n", targetDev.c_str());
        return 1;
    }
    out("Source: %s\n", identity(source).c_str());
    out("Destination: %s\n", identity(target).c_str());
    out("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
    MediumState master = driveops::loadForData(source);
    MediumState blank = driveops::loadForData(target);
    if (!master.hasMedium()) {
        out("ERROR: Unit not ready, giving up.\n");
        out("ERROR: Cannot read source disk.\n");
        return 1;
    }
    if (!blank.hasMedium()) {
        out("ERROR: Unit not ready, giving up.\n");
        return 1;
    }
    if (!blank.isCd() || blank.isRom() || !target.canWrite(blank.medium)) {
        out("ERROR: Inserted disk is not a recordable CD.\n");
        return 1;
    }
    if (blank.status != "blank") {
        out("ERROR: Inserted disk is not empty.\n");
        return 1;
    }
    // Tracks of later sessions are left out here, and with that out of the listing, the length and
    // the copy.
    std::vector<Track> tracks;
    for (const Track& t : master.tracks)
        if (t.session == 1)
            tracks.push_back(t);
    if (tracks.empty()) {
        out("ERROR: Source disk is empty.\n");
        return 1;
    }
    // The end of the last chosen track, counted from block 0: a last track at 10000 with 5000
    // blocks gives 15000, gaps between tracks included.
    long long length = tracks.back().start + tracks.back().length;
    if (length > blank.capacity) {
        out("ERROR: Length of toc (%lld blocks) exceeds capacity of CD-R (%lld blocks).\n", length,
            blank.capacity);
        return 1;
    }
    // Speed 0 and a missing --speed both become 8.
    int rate = static_cast<int>(speed > 0 ? speed : 8);
    out("Starting %s at speed %d...\n", simulate ? "copy simulation" : "copy", rate);
    out("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
    out("Reading toc and track data...\n\n");
    out("Track   Mode    Flags  Start                Length\n");
    out("------------------------------------------------------------\n");
    for (size_t i = 0; i < tracks.size(); i++) {
        const Track& t = tracks[i];
        // The number in brackets is the plain block count, while msf is handed 150 frames less,
        // which is two seconds at 75 frames a second. The flags are the control values of a CD's
        // table of contents: 4 for data, 0 for audio.
        out("%2zu      %-7s %d      %s(%6lld)     %s(%6lld)\n", i + 1, t.audio ? "AUDIO" : "DATA",
            t.audio ? 0 : 4, msf(t.start - 150).c_str(), t.start, msf(t.length - 150).c_str(),
            t.length);
    }
    out("Leadout %-7s %d      %s(%6lld)\n\n", tracks.back().audio ? "AUDIO" : "DATA",
        tracks.back().audio ? 0 : 4, msf(length - 150).c_str(), length);
    if (!onTheFly)
        out("WARNING: copying through an image file is done on the fly here.\n");
    out("Writing track 01 (mode %s)...\n", tracks[0].audio ? "AUDIO/AUDIO " : "MODE1/MODE1 ");

    int in = open(source.disc().c_str(), O_RDONLY | O_CLOEXEC);
    // A simulation keeps outFd at -1: the loop below still reads and paces the whole source, but
    // skips the write.
    int outFd = simulate ? -1 : open(target.disc().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (in < 0 || (!simulate && outFd < 0)) {
        out("ERROR: Cannot open device: %s\n", strerror(errno));
        if (in >= 0)
            close(in);
        return 1;
    }
    bool audioOnly =
        std::all_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.audio; });
    // One block size serves the whole disc file: audio frames when every track is audio, data
    // sectors as soon as one is not.
    long long unit = audioOnly ? audioFrameBytes : sectorBytes;
    long long totalBytes = length * unit;
    long long totalMb = std::max(1LL, totalBytes / mib);
    // A simulation gets an empty fault name, so the kill in the loop cannot strike while no disc
    // file is open.
    std::string midFault = simulate ? "" : faults::pending(target);
    Throttle throttle(rateFromEnvironment() * rate);
    std::vector<char> buffer(1 << 16);
    long long done = 0;
    long long shown = -1;
    while (done < totalBytes) {
        size_t want = static_cast<size_t>(
            std::min<long long>(static_cast<long long>(buffer.size()), totalBytes - done));
        ssize_t n = pread(in, buffer.data(), want, static_cast<off_t>(done));
        size_t have = n > 0 ? static_cast<size_t>(n) : 0;
        // What a short or failed read did not deliver becomes zeros, so the copy keeps its full
        // length and nothing of the previous round is written again. With want 65536 and have
        // 40000, the last 25536 bytes are cleared.
        std::fill(buffer.begin() + static_cast<long>(have),
                  buffer.begin() + static_cast<long>(want), 0);
        if (outFd >= 0)
            pwriteAll(outFd, buffer.data(), want, done);
        done += static_cast<long long>(want);
        throttle.account(static_cast<long long>(want));
        // The name and the halfway mark are tested first, so the fault is not taken before it
        // strikes. The blocks written so far, rounded up, go to spoil ahead of the kill.
        if (midFault == faults::killMidWrite && done >= totalBytes / 2 &&
            faults::take(target, faults::killMidWrite)) {
            close(in);
            close(outFd);
            driveops::spoil(target, Track{0, 0, (done + unit - 1) / unit, audioOnly});
            faults::killNow();
        }
        // Less than one mebibyte shows as 1, like the total. A line appears when the number
        // changes; shown starts at -1, so the first chunk prints one.
        long long mb = std::max(1LL, done / mib);
        if (mb != shown) {
            shown = mb;
            out("Wrote %lld of %lld MB (Buffer 100%%).\r", std::min(mb, totalMb), totalMb);
        }
    }
    out("\n");
    close(in);
    if (outFd >= 0)
        close(outFd);
    out("Wrote %lld blocks. Buffer fill min 100%%/max 100%%.\n", length);
    if (simulate) {
        out("Simulation finished successfully.\n");
        return 0;
    }
    out("Flushing cache...\n");
    // The same 6750 sectors that the cdrecord personality charges for fixating a session after the
    // first.
    throttle.pause(6750 * sectorBytes);
    std::vector<Track> copy;
    for (Track t : tracks) {
        t.session = 1;
        copy.push_back(t);
    }
    // The session is added once all data is in the file; false stands where the cdrecord
    // personality passes its -multi option. The mismatch fault comes after it and covers blocks 0
    // to length of the copy.
    driveops::addSession(target, copy, false);
    if (faults::take(target, faults::verifyMismatch))
        faults::corrupt(target, 0, 0, length);
    out("Writing finished successfully.\n");
    return 0;
}
