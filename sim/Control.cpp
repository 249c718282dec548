// The control verbs of `qvbsim`: drives, media, tray and faults.
#include "Drive.h"
#include "DriveOps.h"
#include "Faults.h"
#include "Tools.h"
#include "Util.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// The text stops after "Fault kinds:" without a newline because usage() appends the names from
// faults::kinds() and ends the line. A kind added there shows up in the help without an edit here.
const char* const usageText =
    "usage: qvbsim [--dir DIR] VERB ...\n"
    "  add-drive NAME [--cd|--dvd|--bd|--reader] [--vendor V] [--model M] [--revision R]\n"
    "         [--speed N]            fastest write speed (CD for --cd, DVD for --dvd and --bd)\n"
    "  insert NAME TYPE [--blank | --image FILE [--appendable | --audio]] [--capacity BLOCKS]\n"
    "         [--manufacturer N]     TYPE: CD-R CD-RW CD-ROM DVD-R DVD-RW DVD+R DVD+RW DVD-ROM\n"
    "                                DVD+R-DL DVD-R-DL DVD-RAM BD-R BD-RE BD-ROM\n"
    "                                (BD-R --capacity 24438784 is a 50 GB one)\n"
    "  eject NAME                    open the tray and take the medium out\n"
    "  close NAME                    close the tray\n"
    "  status [NAME]\n"
    "  fault NAME KIND [COUNT]       arm a one-shot fault, KIND none disarms\n"
    "  dialect [classic|wodim|cdrtools|cdrskin]  the recording tool's output (QVBSIM_DIALECT\n"
    "                                overrides it); without a name shows the current one\n"
    "DIR defaults to $QVBSIM_DIR. Fault kinds:";

// Returns 2, so that a malformed command line can be told from a failed operation, for which
// fail() returns 1. Handlers pass either value up as the result of controlMain().
int usage() {
    err("%s", usageText);
    for (const std::string& kind : faults::kinds())
        err(" %s", kind.c_str());
    err("\n");
    return 2;
}

int fail(const std::string& message) {
    err("qvbsim: %s\n", message.c_str());
    return 1;
}

// Reports a missing drive itself, so callers just return 1 on false and print nothing more. The
// lookup takes what SimDir::find takes, so a device path or bus address works as well as the name.
bool findDrive(const SimDir& dir, const std::string& name, Drive& drive) {
    if (dir.find(name, drive))
        return true;
    fail("no drive " + name + " in " + dir.root());
    return false;
}

// Options apply from left to right on top of the CD writer set up first, and --dvd, --bd and
// --reader overwrite the model and the type lists. With "--model X --dvd" the model ends as the
// DVD default, with "--dvd --model X" it is X.
int addDrive(const SimDir& dir, const std::vector<std::string>& args) {
    if (args.empty())
        return usage();
    Drive d;
    d.name = args[0];
    d.vendor = "QVBSIM";
    d.model = "CD-RW CW-5280";
    d.revision = "1.00";
    d.writes = {"CD-R", "CD-RW"};
    d.reads = {"CD-ROM", "CD-R", "CD-RW"};
    const std::vector<std::string> all = {"CD-ROM", "CD-R",   "CD-RW", "DVD-ROM",
                                          "DVD-R",  "DVD-RW", "DVD+R", "DVD+RW"};
    // CD-ROM has to stay first: the --bd branch removes it by position, not by value.
    const std::vector<std::string> allBd = {"CD-ROM",  "CD-R",   "CD-RW",  "DVD-ROM",  "DVD-R",
                                            "DVD-RW",  "DVD+R",  "DVD+RW", "DVD+R-DL", "DVD-R-DL",
                                            "DVD-RAM", "BD-ROM", "BD-R",   "BD-RE"};
    for (size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        // An option that comes last without its value fails this test and ends in usage() instead
        // of reading past the vector.
        bool hasValue = i + 1 < args.size();
        long long n = 0;
        // The defaults above already describe a CD writer, so nothing is left to set.
        if (a == "--cd")
            continue;
        if (a == "--dvd") {
            // "DVD+" in the model name is how the server tells a DVD+ writer.
            d.model = "DVD+-RW DW-1640";
            d.writes = {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
            d.reads = all;
        } else if (a == "--bd") {
            // A BD writer also writes every DVD kind, double-layer and DVD-RAM included.
            d.model = "BD-RE DVD+-RW BH";
            // Takes the 14 types of allBd and drops the three ROM ones, which leaves 11 writable
            // types.
            d.writes = allBd;
            d.writes.erase(d.writes.begin());
            d.writes.erase(std::remove(d.writes.begin(), d.writes.end(), "DVD-ROM"),
                           d.writes.end());
            d.writes.erase(std::remove(d.writes.begin(), d.writes.end(), "BD-ROM"), d.writes.end());
            d.reads = allBd;
        } else if (a == "--reader") {
            d.model = "DVD-ROM DR-1600";
            // The empty write list is what makes this a reader: canWrite() is then false for each
            // type and writeSpeeds() returns no speeds.
            d.writes.clear();
            d.reads = all;
        } else if (a == "--vendor" && hasValue)
            d.vendor = args[++i];
        else if (a == "--model" && hasValue)
            d.model = args[++i];
        else if (a == "--revision" && hasValue)
            d.revision = args[++i];
        else if (a == "--speed" && hasValue && parseNumber(args[i + 1], n) && n > 0 && n < 1000) {
            // The condition has already parsed n and limited it to 1 to 999, so the cast loses
            // nothing.
            d.topSpeed = static_cast<int>(n);
            i++;
        } else
            return usage();
    }
    std::string problem;
    if (!dir.add(d, problem))
        return fail(problem);
    // The address and the directory behind disc() are filled in by add(), so this line can only be
    // printed after it.
    out("%s\t%s\t%s\n", d.name.c_str(), d.address.c_str(), d.disc().c_str());
    return 0;
}

// Builds the medium in memory and checks the options before driveops::insert is called, so a
// refused command line leaves the drive as it was.
int insert(const SimDir& dir, const std::vector<std::string>& args) {
    if (args.size() < 2)
        return usage();
    Drive drive;
    if (!findDrive(dir, args[0], drive))
        return 1;
    const std::string& type = args[1];
    if (!MediumState::knownType(type))
        return fail("unknown medium type " + type);
    // The read list decides which media fit, so a reader accepts a CD-R although it cannot write
    // one.
    if (!drive.canRead(type))
        return fail("drive " + drive.name + " does not take " + type + " media");
    MediumState medium = MediumState::fresh(type);
    std::string image;
    bool blank = false;
    bool appendable = false;
    bool audio = false;
    for (size_t i = 2; i < args.size(); i++) {
        const std::string& a = args[i];
        long long n = 0;
        bool hasValue = i + 1 < args.size();
        if (a == "--blank")
            blank = true;
        else if (a == "--image" && hasValue)
            image = args[++i];
        else if (a == "--appendable")
            appendable = true;
        else if (a == "--audio")
            audio = true;
        else if (a == "--capacity" && hasValue && parseNumber(args[i + 1], n) && n > 0) {
            medium.capacity = n;
            i++;
        } else if (a == "--manufacturer" && hasValue && parseNumber(args[i + 1], n)) {
            medium.manufacturer = static_cast<int>(n);
            i++;
        } else
            return usage();
    }
    // These combinations are checked after the loop, so the order of the options does not matter.
    if (blank && !image.empty())
        return fail("--blank and --image exclude each other");
    if (audio && (image.empty() || appendable || !medium.isCd()))
        return fail("--audio needs --image FILE on a closed CD");
    if (medium.isRom() && image.empty())
        return fail("a " + type + " needs --image FILE");
    // With an image, --appendable counts only for media that are not ROMs: a DVD-R becomes
    // appendable, a DVD-ROM is closed all the same. Without an image the status set by
    // MediumState::fresh is kept.
    if (!image.empty())
        medium.status = appendable && !medium.isRom() ? "appendable" : "closed";
    std::string problem;
    if (!driveops::insert(drive, medium, image, problem, audio))
        return fail(problem);
    return 0;
}

std::string summary(const Drive& d, const MediumState& s) {
    std::string text = d.name + "\t" + d.address + "\t" + d.disc() + "\ttray " +
                       (s.trayOpen ? "open" : "closed") + ", ";
    if (!s.hasMedium())
        text += "no medium";
    else
        text += s.medium + " " + s.status + ", " + std::to_string(s.usedBlocks()) + " of " +
                std::to_string(s.capacity) + " blocks used, " +
                std::to_string(s.sessions().size()) + " sessions";
    // The count is printed just for the not-ready fault, which is measured in polls.
    if (s.fault != "none")
        text +=
            ", fault " + s.fault +
            (s.fault == faults::notReady ? " (" + std::to_string(s.faultCount) + " polls)" : "");
    return text;
}

// Without a name, prints one summary line per drive; with one, prints key=value lines from the
// drive table and then from the saved state. The state is read without a DriveLock, which works
// because save() replaces the file in one step.
int status(const SimDir& dir, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::vector<Drive> drives = dir.drives();
        if (drives.empty())
            out("no drives in %s\n", dir.root().c_str());
        for (const Drive& d : drives)
            out("%s\n", summary(d, d.load()).c_str());
        return 0;
    }
    Drive d;
    if (!findDrive(dir, args[0], d))
        return 1;
    out("name=%s\naddress=%s\ndevice=%s\nvendor=%s\nmodel=%s\nrevision=%s\nwrites=%s\nreads=%s\n",
        d.name.c_str(), d.address.c_str(), d.disc().c_str(), d.vendor.c_str(), d.model.c_str(),
        d.revision.c_str(), join(d.writes, ",").c_str(), join(d.reads, ",").c_str());
    // The serialized state is passed through line by line, so a field added to serialize() appears
    // here without a change.
    for (const std::string& line : split(d.load().serialize(), '\n'))
        if (!line.empty() && line[0] != '#')
            out("%s\n", line.c_str());
    return 0;
}

int fault(const SimDir& dir, const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3)
        return usage();
    Drive drive;
    if (!findDrive(dir, args[0], drive))
        return 1;
    const std::string& kind = args[1];
    if (kind != "none" && !contains(faults::kinds(), kind))
        return fail("unknown fault " + kind);
    // A not-ready fault gets three polls by default, other kinds a count of one. parseNumber
    // writes into count, so a third argument replaces this default.
    long long count = kind == faults::notReady ? 3 : 1;
    if (args.size() == 3 && (!parseNumber(args[2], count) || count < 1))
        return fail("invalid count " + args[2]);
    // Held from load() to save(), so that another process taking the same lock cannot change the
    // state in between and have its change overwritten. The destructor releases it on both
    // returns.
    DriveLock lock(drive);
    MediumState state = drive.load();
    state.fault = kind;
    state.faultCount = kind == "none" ? 0 : static_cast<int>(count);
    if (!drive.save(state))
        return fail("cannot write " + drive.statePath());
    return 0;
}

} // namespace

int controlMain(const std::vector<std::string>& argsIn) {
    std::vector<std::string> args = argsIn;
    std::string root = SimDir::fromEnvironment();
    // --dir is recognised only ahead of the verb and takes precedence over QVBSIM_DIR. Either
    // spelling is removed from args, so that args[0] is the verb afterwards.
    if (args.size() >= 2 && args[0] == "--dir") {
        root = args[1];
        args.erase(args.begin(), args.begin() + 2);
    } else if (!args.empty() && startsWith(args[0], "--dir=")) {
        root = args[0].substr(6);
        args.erase(args.begin());
    }
    // Comes before the directory check, so that help can be shown with no directory set.
    if (args.empty() || args[0] == "help" || args[0] == "--help")
        return usage();
    if (root.empty())
        return fail("no emulator directory: set QVBSIM_DIR or give --dir DIR");
    SimDir dir(root);
    std::string verb = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "add-drive")
        return addDrive(dir, rest);
    if (verb == "insert")
        return insert(dir, rest);
    if (verb == "status")
        return status(dir, rest);
    if (verb == "fault")
        return fault(dir, rest);
    if (verb == "dialect") {
        static const char* const names[] = {"classic", "wodim", "cdrtools", "cdrskin"};
        // The file lies in the root, not in a drive's directory, so one choice holds for the whole
        // emulator directory.
        std::string path = root + "/dialect";
        if (rest.empty()) {
            std::ifstream file(path);
            std::string name = "classic";
            if (file)
                file >> name;
            out("%s\n", name.c_str());
            return 0;
        }
        // The name is checked before the file is opened, because opening it with trunc already
        // discards the old choice.
        if (rest.size() != 1 ||
            std::find(std::begin(names), std::end(names), rest[0]) == std::end(names))
            return usage();
        std::ofstream file(path, std::ios::trunc);
        file << rest[0] << "\n";
        return file ? 0 : fail("cannot write " + path);
    }
    if (verb == "eject" || verb == "close") {
        if (rest.size() != 1)
            return usage();
        Drive drive;
        if (!findDrive(dir, rest[0], drive))
            return 1;
        // The outer test leaves two verbs, so the else branch is close, and false asks for a tray
        // that is not open.
        if (verb == "eject")
            driveops::remove(drive);
        else
            driveops::setTray(drive, false);
        return 0;
    }
    return usage();
}
