// The growisofs personality: writes DVDs from an image made by the program in $MKISOFS
// (run with the mkisofs options passed through), from an image file or another drive,
// or fills them with zeros; "-M" appends a session.
#include "Drive.h"
#include "DriveOps.h"
#include "Faults.h"
#include "Tools.h"
#include "Util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr long long dvdKibPerX = 1385;
constexpr long long mib = 1024 * 1024;

// The parsed command line. What is not handled here lands in `mkisofs` in the order given and goes
// to the image program; a `speed` of 0 means the default.
struct Options {
    char mode = 0; // 'Z' or 'M'
    std::string device;
    std::string source; // after "=": an image, another drive or /dev/zero
    bool dryRun = false;
    bool overburn = false;
    bool dvdCompat = false;
    bool notray = false;
    long long speed = 0;
    std::vector<std::string> mkisofs;
};

bool allZero(const char* data, size_t size) {
    for (size_t i = 0; i < size; i++)
        if (data[i] != 0)
            return false;
    return true;
}

// Rounds a sector count up to the 16-sector block that DVDs are written in: 17 becomes 32, and 32
// stays 32.
long long roundUp16(long long n) {
    return (n + 15) / 16 * 16;
}

std::string mkisofsProgram() {
    const char* program = getenv("MKISOFS");
    return program != nullptr && *program != '\0' ? program : "genisoimage";
}

// Starts the image program with its output on a pipe; its messages share ours.
pid_t startMkisofs(const std::vector<std::string>& args, int& output, bool quiet) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The image program ends with us, as the real tool's would.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The pipe becomes standard output before both original descriptors are closed; a read end
        // left open in the child would keep it from noticing that the parent has stopped reading.
        dup2(pipeFds[1], 1);
        close(pipeFds[0]);
        close(pipeFds[1]);
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0)
                dup2(null, 2);
        }
        std::vector<char*> argv;
        std::string program = mkisofsProgram();
        argv.push_back(program.data());
        // execvp() wants writable strings, so the pointers go to a copy that lives until the
        // program is replaced.
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp() failed. _exit() keeps the child from flushing stdio buffers
        // it inherited from the parent, which would print their content twice; 127 is the shell's
        // code for a command that cannot be run.
        fprintf(stderr, ":-( unable to execute %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    // The parent has to give up its write end, or its reads would never see the end of the image.
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return -1;
    }
    output = pipeFds[0];
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait, in which case it is simply repeated.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // Death by a signal is mapped as shells do it: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The image size as the image program predicts it, in sectors; -1 when unknown.
long long printSize(const std::vector<std::string>& args) {
    // Runs the image program one extra time just for the size, with its messages dropped. The
    // arguments must be those of the real run, since merging an old session changes the size.
    std::vector<std::string> sizeArgs = {"-print-size", "-quiet"};
    sizeArgs.insert(sizeArgs.end(), args.begin(), args.end());
    int fd = -1;
    pid_t pid = startMkisofs(sizeArgs, fd, true);
    if (pid < 0)
        return -1;
    std::string text;
    char buffer[256];
    long long n;
    // The pipe is read to its end before waiting, so the program cannot block on a full pipe while
    // we wait for it to exit.
    while ((n = readFull(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (waitFor(pid) != 0)
        return -1;
    // Only the last line has to be a number, so text printed before it does no harm. trimRight()
    // first drops the trailing newline, which would otherwise leave an empty last line.
    std::vector<std::string> words = split(trimRight(text), '\n');
    long long sectors = -1;
    if (words.empty() || !parseNumber(trimRight(words.back()), sectors))
        return -1;
    return sectors;
}

const char* profile(const MediumState& s) {
    if (s.medium == "CD-R")
        return "9";
    if (s.medium == "CD-RW")
        return "A";
    if (s.medium == "CD-ROM")
        return "8";
    return "10";
}

// Splits the command line between this tool and the image program. Unknown options are not refused
// but passed on; just a missing device, a bad speed or a missing -Z or -M is an error here.
bool parse(const std::vector<std::string>& args, Options& o, std::string& problem) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // The device may be attached or be the next argument: "-Z/dev/sr0=a.iso" and "-Z
        // /dev/sr0=a.iso" both give mode Z, device /dev/sr0 and source a.iso.
        if (a == "-Z" || a == "-M" ||
            ((startsWith(a, "-Z") || startsWith(a, "-M")) && a.size() > 2)) {
            o.mode = a[1];
            std::string target = a.size() > 2 ? a.substr(2) : "";
            if (target.empty()) {
                if (i + 1 >= args.size()) {
                    problem = a + " requires a device";
                    return false;
                }
                target = args[++i];
            }
            size_t eq = target.find('=');
            // Without "=" `eq` is npos, and substr() then returns the whole target as the device.
            o.device = target.substr(0, eq);
            if (eq != std::string::npos)
                o.source = target.substr(eq + 1);
        } else if (startsWith(a, "-use-the-force-luke")) {
            if (a.find("notray") != std::string::npos)
                o.notray = true;
        } else if (a == "-dry-run")
            o.dryRun = true;
        else if (a == "-overburn")
            o.overburn = true;
        else if (a == "-dvd-compat")
            o.dvdCompat = true;
        else if (startsWith(a, "-speed=")) {
            if (!parseNumber(a.substr(7), o.speed) || o.speed < 0) {
                problem = "invalid " + a;
                return false;
            }
        } else if (a == "-poor-man" || a == "-quiet" || a == "-dvd-video") {
            // -quiet and -dvd-video concern the image program as well.
            if (a != "-poor-man")
                o.mkisofs.push_back(a);
        } else
            o.mkisofs.push_back(a);
    }
    if (o.mode == 0) {
        problem = "no -Z or -M option";
        return false;
    }
    return true;
}

void usage() {
    err("- usage: growisofs [-dvd-compat] [-overburn] [-speed=1] \\\n");
    err("         -[ZM] /dev/dvd <genisoimage options>\n");
    err("  for <genisoimage options> see 'genisoimage -help'\n");
}

// DVD+RW and restricted-overwrite DVD-RW have no sessions: a grown volume's
// descriptors are copied to the start, where every reader looks for them.
void copyDescriptors(const Drive& drive, long long sessionStart) {
    int fd = open(drive.disc().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> sector(static_cast<size_t>(sectorBytes));
    // ISO 9660 descriptors begin at sector 16 of a session and end with one of type 255, which is
    // copied too. With a session at 1008, sector 1024 goes to sector 16, 1025 to 17 and so on. The
    // bound of 64 ends the loop when no terminator turns up.
    for (long long i = 16; i < 64; i++) {
        if (pread(fd, sector.data(), sector.size(),
                  static_cast<off_t>((sessionStart + i) * sectorBytes)) !=
            static_cast<ssize_t>(sector.size()))
            break;
        pwriteAll(fd, sector.data(), sector.size(), i * sectorBytes);
        if (static_cast<unsigned char>(sector[0]) == 255)
            break;
    }
    close(fd);
}

} // namespace

// Works in three stages: check the medium against the mode, choose a source and start sector, then
// copy the source to `disc` in paced chunks and record the result in `state`. Zeros, an image file
// or another drive, and the image program's pipe all feed the same loop. The new track is saved
// after the data is written, and the verify fault strikes after that. Failures return errno
// values.
int growisofsMain(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "-version") != args.end()) {
        out("* growisofs by <qvbsim drive emulator>, version 7.1,\n");
        out("  front-ending to %s: genisoimage 1.1.11 (Linux)\n", mkisofsProgram().c_str());
        return 0;
    }
    Options o;
    std::string problem;
    if (!parse(args, o, problem)) {
        err(":-( %s\n", problem.c_str());
        usage();
        return EINVAL;
    }
    const std::string& dev = o.device;
    Drive drive;
    if (!locateDrive(dev, drive)) {
        err(":-( unable to open64(\"%s\",O_RDONLY): No such file or directory\n", dev.c_str());
        return ENOENT;
    }
    // Taking the fault disarms it, so a second attempt gets through.
    if (faults::take(drive, faults::unableToOpen)) {
        err(":-( unable to open64(\"%s\",O_RDONLY): Device or resource busy\n", dev.c_str());
        return EBUSY;
    }
    // This copy of the state serves the decisions up to the end of the write; the update at the
    // end loads a fresh one.
    MediumState s = driveops::loadForData(drive);
    if (!s.hasMedium()) {
        err(":-( unable to open64(\"%s\",O_RDONLY): No medium found\n", dev.c_str());
        return ENOMEDIUM;
    }
    if (!s.isDvd() || s.isRom() || !drive.canWrite(s.medium)) {
        err(":-( %s: media is not recognized as recordable DVD: %s\n", dev.c_str(), profile(s));
        return EMEDIUMTYPE;
    }
    bool zeros = o.source == "/dev/zero";
    bool fromImage = !o.source.empty() && !zeros;
    bool append = o.mode == 'M';
    bool hasData = !s.tracks.empty();
    if (zeros && !s.erasable) {
        err(":-( %s: media is not rewritable, cannot fill it with zeros\n", dev.c_str());
        return EMEDIUMTYPE;
    }
    if (append && !zeros && !hasData) {
        err(":-( %s: media is blank, you most likely want to use -Z option\n", dev.c_str());
        return EINVAL;
    }
    if (append && !s.overwritable() && s.status == "closed") {
        err(":-( %s: media is not appendable\n", dev.c_str());
        return EMEDIUMTYPE;
    }
    // A rewritable medium with data passes, as -Z may start over on it.
    if (!append && hasData && !s.erasable) {
        err(":-( %s: media is not blank\n", dev.c_str());
        return EMEDIUMTYPE;
    }

    // Where the new data goes and the multi-session numbers handed to the image program.
    long long start = 0;
    long long lastStart = 0;
    if (append && !zeros) {
        // On overwritable media a grown volume starts on the next block boundary: data ending at
        // sector 1003 gives 1008. Sequential media dictate the address themselves.
        start = s.overwritable() ? roundUp16(s.dataEnd()) : s.nextWritable();
        // On overwritable media the current descriptors sit at the start of the disc, where
        // copyDescriptors() puts them after each growth, so the last session counts as starting at
        // 0.
        lastStart = s.overwritable() ? 0 : s.lastSessionStart();
    }
    std::vector<std::string> mkisofsArgs;
    if (append && !fromImage) {
        // Gives the image program the old session's start, the new one's address, as in "-C
        // 0,1008", and the disc file to read the old directory tree from. These come before the
        // user's own options.
        mkisofsArgs = {"-C", std::to_string(lastStart) + "," + std::to_string(start), "-M",
                       drive.disc()};
    }
    mkisofsArgs.insert(mkisofsArgs.end(), o.mkisofs.begin(), o.mkisofs.end());

    // The source and its size in bytes.
    int input = -1;
    long long total = -1;
    if (zeros) {
        // Covers the recorded data rather than the whole medium, and at least 16 sectors, so that
        // an empty disc gets some too.
        total = std::max(s.dataEnd(), 16LL) * sectorBytes;
        out("Executing 'builtin_dd if=/dev/zero of=%s obs=32k seek=0'\n", dev.c_str());
    } else if (fromImage) {
        Drive sourceDrive;
        std::string path = o.source;
        // The source may name another emulated drive; its `disc` file is then read, and the size
        // comes from that drive's state.
        if (locateDrive(o.source, sourceDrive)) {
            MediumState master = driveops::loadForData(sourceDrive);
            if (!master.hasMedium()) {
                err(":-( unable to open64(\"%s\",O_RDONLY): No medium found\n", o.source.c_str());
                return ENOMEDIUM;
            }
            path = sourceDrive.disc();
            total = master.dataEnd() * sectorBytes;
        }
        input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            err(":-( unable to open64(\"%s\",O_RDONLY): %s\n", o.source.c_str(), strerror(errno));
            return errno;
        }
        struct stat st;
        // A size already known from a source drive is kept.
        if (total < 0 && fstat(input, &st) == 0)
            total = st.st_size;
        out("Executing 'builtin_dd if=%s of=%s obs=32k seek=%lld'\n", o.source.c_str(), dev.c_str(),
            start / 16);
    } else {
        out("Executing '%s %s | builtin_dd of=%s obs=32k seek=%lld'\n", mkisofsProgram().c_str(),
            join(mkisofsArgs, " ").c_str(), dev.c_str(), start / 16);
    }
    // A dry run ends after the checks and the printed command, before the image program is started
    // or `disc` is opened for writing.
    if (o.dryRun) {
        if (input >= 0)
            close(input);
        return 0;
    }
    pid_t mkisofs = -1;
    if (!zeros && !fromImage) {
        // When the size cannot be had, `total` stays -1: the check for free space is skipped, and
        // the progress lines use the bytes done so far as the total.
        long long sectors = printSize(mkisofsArgs);
        if (sectors >= 0)
            total = sectors * sectorBytes;
        mkisofs = startMkisofs(mkisofsArgs, input, false);
        if (mkisofs < 0) {
            err(":-( unable to start %s: %s\n", mkisofsProgram().c_str(), strerror(errno));
            return EIO;
        }
    }
    long long free = s.capacity - start;
    // Filling with zeros is exempt, as it goes over sectors that are already in use.
    if (total >= 0 && !zeros && total / sectorBytes > free) {
        err(":-( %s: %lld blocks are free, %lld to be written!\n", dev.c_str(), free,
            total / sectorBytes);
        if (!o.overburn) {
            // Closing the read end comes before the wait: the image program then fails on its next
            // write to the pipe, whereas with the pipe open and full it would never exit.
            if (input >= 0)
                close(input);
            if (mkisofs > 0)
                waitFor(mkisofs);
            return ENOSPC;
        }
        out("%s: ignoring the free space, -overburn is in effect\n", dev.c_str());
    }
    long long speed = o.speed > 0 ? o.speed : 4;
    out("%s: \"Current Write Speed\" is %lld.0x%lldKBps.\n", dev.c_str(), speed, dvdKibPerX);

    int fd = open(drive.disc().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        err(":-( unable to open64(\"%s\",O_RDWR): %s\n", dev.c_str(), strerror(errno));
        return errno;
    }
    if (!append && !s.overwritable()) {
        // A fresh start on sequential media: nothing of the old content remains.
        if (ftruncate(fd, 0) != 0) {
            // Old bytes beyond the new data stay unreadable through the state anyway.
        }
    }
    // Zeros beyond the end of what the disc file holds are left as a hole: a session
    // with a large sparse file costs no disk space here either.
    struct stat opened;
    // Measured after the truncation above, so on a fresh sequential disc zeros can be skipped from
    // the first byte. If fstat() fails, the maximum turns the skipping off.
    long long sparseFrom = fstat(fd, &opened) == 0 ? static_cast<long long>(opened.st_size)
                                                   : std::numeric_limits<long long>::max();
    // Looked up once, so that the loop need not load the state for every chunk.
    std::string midFault = faults::pending(drive);
    Throttle throttle(rateFromEnvironment() * speed);
    std::vector<char> buffer(1 << 16);
    long long done = 0;
    long long lastShown = -1;
    double writeStart = now();
    auto progress = [&]() {
        // With 100 MB of 400 MB done in 10 seconds, 30 seconds remain. While the total is unknown,
        // `shown` equals `done`, which gives 100% and no time left.
        long long shown = total > 0 ? total : done;
        double percent =
            shown > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(shown) : 100.0;
        double seconds = now() - writeStart;
        double left = done > 0 && seconds > 0
                          ? seconds * static_cast<double>(shown - done) / static_cast<double>(done)
                          : 0.0;
        int remaining = static_cast<int>(left);
        out("%11lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU 100.0%% UBU  99.8%%\n", done,
            shown, percent, static_cast<double>(speed), remaining / 60, remaining % 60);
    };
    while (true) {
        long long n;
        if (zeros) {
            // Comes to 0 when `done` reaches the total, which ends the loop.
            n = std::min<long long>(static_cast<long long>(buffer.size()), total - done);
            std::fill(buffer.begin(), buffer.end(), 0);
        } else
            n = readFull(input, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        long long at = start * sectorBytes + done;
        // Zeros may be skipped only beyond the old end of the file; before it, the old bytes would
        // show through and have to be overwritten.
        bool hole = at >= sparseFrom && allZero(buffer.data(), static_cast<size_t>(n));
        if (!hole && !pwriteAll(fd, buffer.data(), static_cast<size_t>(n), at)) {
            err(":-( write failed: %s\n", strerror(errno));
            close(fd);
            return EIO;
        }
        done += n;
        throttle.account(n);
        // Strikes at half the known size, or after the first chunk when the size is unknown.
        // take() stands last because it disarms the fault, which must not happen before the
        // halfway point.
        if (midFault == faults::killMidWrite && (total <= 0 || done >= total / 2) &&
            faults::take(drive, faults::killMidWrite)) {
            progress();
            close(fd);
            // The state has to be saved before killNow(), which does not return. A partial sector
            // counts as a whole one, and spoil() sets the session number itself.
            driveops::spoil(drive, Track{0, start, (done + sectorBytes - 1) / sectorBytes, false});
            faults::killNow();
        }
        // At most one line per MiB, that is one for every 16 full chunks; starting from -1 lets
        // the first chunk show a line as well.
        if (done / mib != lastShown) {
            lastShown = done / mib;
            progress();
        }
    }
    if (input >= 0)
        close(input);
    if (mkisofs > 0) {
        // The exit status is known only once the pipe has been read to its end, so a failure of
        // the image program shows up after its output was copied.
        int status = waitFor(mkisofs);
        if (status != 0) {
            close(fd);
            err(":-( %s has failed: %d\n", mkisofsProgram().c_str(), status);
            return EIO;
        }
    }
    // 100000 bytes make 49 sectors, and the padding fills the block up to 64. The track is
    // recorded with 49; a later append rounds its start up to 64 again.
    long long sectors = (done + sectorBytes - 1) / sectorBytes;
    // The last sector and, on DVD, the rest of the 16-sector ECC block are zeros.
    long long padded = roundUp16(sectors) * sectorBytes;
    if (padded > done) {
        std::vector<char> pad(static_cast<size_t>(padded - done), 0);
        pwriteAll(fd, pad.data(), pad.size(), start * sectorBytes + done);
    }
    struct stat written;
    long long end = start * sectorBytes + padded;
    // When the data ended in a skipped hole on a block boundary, nothing was written at the end,
    // so the file is extended to its full length here.
    if (fstat(fd, &written) == 0 && written.st_size < end && ftruncate(fd, end) != 0) {
        // A short file reads as zeros beyond its end all the same.
    }
    if (zeros) {
        if (ftruncate(fd, 0) != 0) {
            // Zeros were written over the content; a short file reads the same.
        }
    }
    close(fd);
    progress();
    out("builtin_dd: %lld*2KB out @ average %.1fx%lldKBps\n", sectors, static_cast<double>(speed),
        dvdKibPerX);
    out("%s: flushing cache\n", dev.c_str());
    if (s.overwritable()) {
        if (s.medium == "DVD+RW")
            out("%s: stopping de-icing\n", dev.c_str());
        out("%s: writing lead-out\n", dev.c_str());
    } else if (s.medium == "DVD+R" || s.medium == "DVD+R-DL" || s.medium == "BD-R") {
        out("%s: closing track\n", dev.c_str());
        out("%s: closing %s\n", dev.c_str(), o.dvdCompat ? "disc" : "session");
    } else {
        out("%s: updating RMA\n", dev.c_str());
        out("%s: writing lead-out\n", dev.c_str());
    }
    // The closing work takes longer on an empty medium: as long as 8 MiB at the write rate,
    // against 2 MiB on one that already held data.
    throttle.pause((s.tracks.empty() ? 8 : 2) * mib);
    if (!o.notray) {
        out("%s: reloading tray\n", dev.c_str());
    }

    {
        DriveLock lock(drive);
        // Loaded again under the lock, since the write may have taken long and `s` would bring
        // back old values, such as a fault taken or armed since.
        MediumState m = drive.load();
        if (zeros) {
            m.tracks.clear();
            m.status = "blank";
        } else if (m.overwritable() || !append) {
            // One track from sector 0 covers both the old volume and the growth: a start of 1008
            // with 500 new sectors gives a length of 1508. With -Z the start is 0, so it replaces
            // everything.
            m.tracks = {Track{1, 0, start + sectors, false}};
            // -dvd-compat closes sequential media only; overwritable ones stay appendable.
            m.status = m.overwritable() || !o.dvdCompat ? "appendable" : "closed";
            // Writing marks erasable media as formatted, except that a DVD-RW keeps the flag it
            // had, which decides between its sequential and its restricted-overwrite profile.
            if (m.erasable)
                m.formatted = m.medium != "DVD-RW" || m.formatted;
        } else {
            m.tracks.push_back(Track{m.lastSession() + 1, start, sectors, false});
            m.status = o.dvdCompat ? "closed" : "appendable";
        }
        drive.save(m);
    }
    // Needed only for a volume merged by the image program. It has to wait until the new session
    // is in `disc`, because the descriptors are read back from there.
    if (append && s.overwritable() && !fromImage)
        copyDescriptors(drive, start);
    // The changed byte lies within the new sectors, while the file system is looked up at 0 on
    // overwritable media and at the session's own start on sequential ones.
    if (!zeros && faults::take(drive, faults::verifyMismatch))
        faults::corrupt(drive, s.overwritable() ? 0 : start, start, start + sectors);
    return 0;
}
