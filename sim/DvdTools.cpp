// The dvd+rw-format and dvd+rw-mediainfo personalities.
#include "Drive.h"
#include "DriveOps.h"
#include "Tools.h"
#include "Util.h"

#include <algorithm>
#include <cerrno>

namespace {

// Profile code and name as GET CONFIGURATION reports the mounted medium.
std::string mountedMedia(const MediumState& s) {
    // The names are compared exactly, and one that is not listed falls through to the last line
    // and reads as DVD+R. DVD-RW has two profiles, and the `formatted` flag picks between them.
    if (s.medium == "CD-ROM")
        return "08h, CD-ROM";
    if (s.medium == "CD-R")
        return "09h, CD-R";
    if (s.medium == "CD-RW")
        return "0Ah, CD-RW";
    if (s.medium == "DVD-ROM")
        return "10h, DVD-ROM";
    if (s.medium == "DVD-R")
        return "11h, DVD-R Sequential";
    if (s.medium == "DVD-RW")
        return s.formatted ? "13h, DVD-RW Restricted Overwrite" : "14h, DVD-RW Sequential";
    if (s.medium == "DVD+RW")
        return "1Ah, DVD+RW";
    if (s.medium == "DVD+R-DL")
        return "2Bh, DVD+R Double Layer";
    if (s.medium == "DVD-R-DL")
        return "15h, DVD-R Dual Layer Sequential";
    if (s.medium == "DVD-RAM")
        return "12h, DVD-RAM";
    if (s.medium == "BD-ROM")
        return "40h, BD-ROM";
    if (s.medium == "BD-R")
        return "41h, BD-R SRM";
    if (s.medium == "BD-RE")
        return "43h, BD-RE";
    return "1Bh, DVD+R";
}

// Media that are formatted before they are written in place.
bool formattable(const MediumState& s) {
    return s.medium == "DVD+RW" || s.medium == "DVD-RW" || s.medium == "DVD-RAM" ||
           s.medium == "BD-RE";
}

std::string discStatus(const MediumState& s) {
    // Tested first, so that a freshly formatted DVD+RW counts as blank. Once they hold a track,
    // overwritable media are complete whatever `status` says, as they are not extended by
    // sessions.
    if (s.tracks.empty())
        return "blank";
    if (s.overwritable() || s.isRom())
        return "complete";
    return s.status == "closed" ? "complete" : "appendable";
}

} // namespace

// Checks the medium, plays the progress display at a throttled pace and only then empties the
// disc, so a refused call changes no more than an open tray. Failures return errno values.
int dvdFormatMain(const std::vector<std::string>& args) {
    out("* BD/DVD+-RW/-RAM format utility by <qvbsim drive emulator>, version 7.1.\n");
    bool force = false;
    std::string dev;
    for (const std::string& a : args) {
        // Any spelling that begins with -force counts, such as -force=full. The blanking and
        // lead-out options are accepted without effect, and of several device arguments the last
        // one wins.
        if (startsWith(a, "-force"))
            force = true;
        else if (a == "-blank" || startsWith(a, "-blank=") || a == "-lead-out" ||
                 startsWith(a, "-ssa"))
            continue;
        else if (!a.empty() && a[0] == '-') {
            err("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]] /dev/dvd\n");
            return EINVAL;
        } else
            dev = a;
    }
    Drive drive;
    if (dev.empty() || !locateDrive(dev, drive)) {
        err(":-( unable to open(\"%s\"): No such file or directory\n", dev.c_str());
        return ENOENT;
    }
    MediumState s = driveops::loadForData(drive);
    if (!s.hasMedium()) {
        err(":-( no media mounted, exiting...\n");
        return ENOMEDIUM;
    }
    if (!formattable(s) || !drive.canWrite(s.medium)) {
        err(":-( mounted media doesn't appear to be DVD+-RW, DVD-RAM or BD-RE\n");
        return EMEDIUMTYPE;
    }
    if (s.isBd())
        out("* BD-RE media detected.\n");
    else
        out("* 4.7GB %s media detected.\n", s.medium.c_str());
    if (s.formatted && !force) {
        err(":-( media is already formatted, lead-out is currently at\n");
        // The capacity is in sectors of 2 KB: 2295104 sectors print as 4590208 KB.
        err("    %lld KB which is 100.0%% of total capacity.\n", s.capacity * 2);
        err("- you have the option to re-run dvd+rw-format with -force option\n");
        return EINVAL;
    }
    // Formatting touches the lead-in and the first part of the medium only.
    Throttle throttle(rateFromEnvironment() * 4);
    const int steps = 20;
    // One percent of the capacity: 2295104 sectors give 22951 sectors or about 47 MB, paced in 20
    // steps of some 2.35 MB.
    const long long bytes = s.capacity / 100 * sectorBytes;
    out("* formatting   0.0%%");
    for (int i = 1; i <= steps; i++) {
        throttle.pause(bytes / steps);
        // Six backspaces take back the six characters of the previous figure. The field stays six
        // wide from "  5.0%" to "100.0%", so the figures overwrite each other exactly.
        out("\b\b\b\b\b\b%5.1f%%", 100.0 * i / steps);
    }
    out("\n");
    {
        // The lock is not held while the progress runs, so the state is loaded afresh here; saving
        // the earlier copy `s` would undo whatever another process changed meanwhile, such as an
        // armed fault.
        DriveLock lock(drive);
        MediumState m = drive.load();
        m.formatted = true;
        m.tracks.clear();
        m.status = "blank";
        driveops::truncateDisc(drive, 0);
        drive.save(m);
    }
    return 0;
}

int mediainfoMain(const std::vector<std::string>& args) {
    std::string dev;
    // Options are ignored, and the last argument without a dash is the device.
    for (const std::string& a : args)
        if (!a.empty() && a[0] != '-')
            dev = a;
    Drive drive;
    if (dev.empty() || !locateDrive(dev, drive)) {
        err(":-( unable to open(\"%s\"): No such file or directory\n", dev.c_str());
        return ENOENT;
    }
    out("INQUIRY:                [%s][%s][%s]\n", padded(drive.vendor, 8).c_str(),
        padded(drive.model, 16).c_str(), padded(drive.revision, 4).c_str());
    MediumState s = driveops::loadForData(drive);
    if (!s.hasMedium()) {
        err(":-( no media mounted, exiting...\n");
        return ENOMEDIUM;
    }
    out("GET [CURRENT] CONFIGURATION:\n");
    out(" Mounted Media:         %s\n", mountedMedia(s).c_str());
    // The profile line is already out at this point, so the output names a CD medium even though
    // the call fails. BD media have to pass isDvd() to reach the isBd() branch below.
    if (!s.isDvd()) {
        err(":-( non-DVD media mounted, exiting...\n");
        return EMEDIUMTYPE;
    }
    out(" Media ID:              QVBSIM/%s\n", s.medium.c_str());
    if (s.isBd()) {
        // The speeds are fixed for each kind of medium and do not come from writeSpeeds(): 2 x
        // 4495 is 8990 and 4 x 1385 is 5540.
        out(" Current Write Speed:   2.0x4495=8990KB/s\n");
        out(" Write Speed #0:        2.0x4495=8990KB/s\n");
    } else {
        out(" Current Write Speed:   4.0x1385=5540KB/s\n");
        out(" Write Speed #0:        4.0x1385=5540KB/s\n");
        // BDs have no DVD structure and so no legacy lead-out.
        out("READ DVD STRUCTURE[#0h]:\n");
        out(" Media Book Type:       00h, DVD-ROM book [revision 0]\n");
        out(" Legacy lead-out at:    %lld*2KB=%lld\n", s.capacity, s.capacity * sectorBytes);
    }
    std::vector<Session> sessions = s.sessions();
    std::string status = discStatus(s);
    out("READ DISC INFORMATION:\n");
    out(" Disc status:           %s\n", status.c_str());
    // An appendable disc has an empty session waiting after the written ones: two written sessions
    // are reported as 3, with the last one empty.
    out(" Number of Sessions:    %zu\n", sessions.size() + (status == "appendable" ? 1 : 0));
    out(" State of Last Session: %s\n", status == "appendable" ? "empty" : status.c_str());
    // A blank disc counts one track, the blank one printed further down.
    out(" Number of Tracks:      %zu\n", std::max<size_t>(s.tracks.size(), 1));
    // The first track decides "blank" for the server; an appendable disc has its empty
    // invisible track after the written ones.
    for (size_t i = 0; i < s.tracks.size(); i++) {
        const Track& t = s.tracks[i];
        out("READ TRACK INFORMATION[#%zu]:\n", i + 1);
        out(" Track State:           complete\n");
        out(" Track Start Address:   %lld*2KB\n", t.start);
        out(" Free Blocks:           0*2KB\n");
        out(" Track Size:            %lld*2KB\n", t.length);
    }
    if (s.tracks.empty() || status == "appendable") {
        // Overwritable media get here just when they hold no tracks, since discStatus() does not
        // call them appendable. Their next address is the end of the data; sequential media ask
        // for the next writable one.
        long long next = s.overwritable() ? s.dataEnd() : s.nextWritable();
        out("READ TRACK INFORMATION[#%zu]:\n", s.tracks.size() + 1);
        out(" Track State:           %s\n", s.tracks.empty() ? "blank" : "invisible incremental");
        out(" Track Start Address:   %lld*2KB\n", next);
        out(" Next Writable Address: %lld*2KB\n", next);
        out(" Free Blocks:           %lld*2KB\n", s.capacity - next);
    }
    if (formattable(s) || s.isBd()) {
        // The first descriptor is the medium's present size, formatted or not.
        out("READ FORMAT CAPACITIES:\n");
        out(" %s:\t\t%lld*2048=%lld\n", s.formatted ? "formatted" : "unformatted", s.capacity,
            s.capacity * sectorBytes);
        // The formatted size offered equals the present one, because formatting does not change
        // `capacity`.
        out(" 00h(3000):\t\t%lld*2048=%lld\n", s.capacity, s.capacity * sectorBytes);
    }
    out("READ CAPACITY:          %lld*2048=%lld\n", s.dataEnd(), s.dataEnd() * sectorBytes);
    return 0;
}
