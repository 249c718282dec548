/*
 * Keeps emulated drives in a directory: a tab-separated `drives` table lists them, and each drive
 * has a subdirectory with its disc, state and lock files. SimDir turns table lines into Drive
 * values, whose load() and save() convert between the state file and a MediumState. Neither of
 * those two locks, so a caller that loads, changes and saves must hold a DriveLock throughout,
 * while changes to the table go under a lock of their own. Files are replaced by rename, so a
 * reader without a lock sees the old or the new text whole. locateDrive() serves callers that have
 * just a device name.
 */
#include "Drive.h"

#include "Util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives empty text, the same as an empty file; add() relies on this
// to start a new table.
std::string readText(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// The temporary file sits beside the target because rename replaces a file atomically only within
// one file system. Syncing before the rename keeps a crash from leaving the new name on unwritten
// data, and the process id keeps two processes off the same temporary file.
bool writeTextAtomically(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
    // close() stands first in the expression so that it also runs when the write has failed.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A path that cannot be resolved comes back unchanged, so comparing two results still works for
// names that do not exist.
std::string realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return path;
    return resolved;
}

// Index 1 of "1,3,0" gives 3; a missing or non-numeric part gives 0.
int addressPart(const std::string& address, size_t index) {
    std::vector<std::string> parts = split(address, ',');
    long long n = 0;
    if (index < parts.size() && parseNumber(parts[index], n))
        return static_cast<int>(n);
    return 0;
}

// Holds an flock on a file for the lifetime of the object.
class FileLock {
public:
    explicit FileLock(const std::string& path)
        : fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        // A signal can interrupt the blocking flock, so it is repeated until the lock is granted
        // or fails for another reason.
        if (fd >= 0)
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Closing the descriptor releases the lock. The file itself stays, so that later openers lock
    // the same one.
    ~FileLock() {
        if (fd >= 0)
            close(fd);
    }

private:
    int fd;
};

// The leading '#' makes drives() skip this line. The column order must match the indexes used
// there and the line written by add().
const char* const listHeader =
    "# name\taddress\tdevice\tvendor\tmodel\trevision\twrites\treads\tspeed\n";

} // namespace

bool Drive::canWrite(const std::string& medium) const {
    return contains(writes, medium);
}

bool Drive::canRead(const std::string& medium) const {
    return contains(reads, medium);
}

bool Drive::writesDvd() const {
    for (const std::string& m : writes)
        if (startsWith(m, "DVD"))
            return true;
    return false;
}

// Returns speeds in kB/s, fastest first, or none for a reader. A CD writer without a set speed
// starts at 52 and gives 9173, 6880, 4587 and 2294; a DVD writer starts at 16 and gives 22160,
// 16620, 11080 and 5540.
std::vector<int> Drive::writeSpeeds() const {
    std::vector<int> speeds;
    if (writes.empty())
        return speeds;
    bool dvd = writesDvd();
    int top = topSpeed > 0 ? topSpeed : dvd ? 16 : 52;
    // The top speed and a few steps below it, as drives of the kind offer them.
    for (int quarters = 4; quarters >= 1; quarters--) {
        int speed = top * quarters / 4;
        // Adding 9 before dividing by 10 rounds up, so CD speed 1 gives 177. With a top of 2 the
        // four steps are 2, 1, 1 and 0, and the test below drops the repeat and the zero.
        int kBs = dvd ? speed * 1385 : (speed * 1764 + 9) / 10;
        if (speed >= 1 && (speeds.empty() || kBs != speeds.back()))
            speeds.push_back(kBs);
    }
    return speeds;
}

int Drive::bus() const {
    return addressPart(address, 0);
}
int Drive::target() const {
    return addressPart(address, 1);
}
int Drive::lun() const {
    return addressPart(address, 2);
}

// State text that does not parse yields a default MediumState, and the reset discards whatever a
// failed parse had already filled in.
MediumState Drive::load() const {
    MediumState state;
    std::string problem;
    if (!state.parse(readText(statePath()), problem))
        state = MediumState();
    return state;
}

bool Drive::save(const MediumState& state) const {
    return writeTextAtomically(statePath(), state.serialize());
}

// The lock is on a separate file because save() renames a new file over the state, and a lock on
// the old one would not cover its successor. Each object opens the file anew, so taking a second
// lock on the same drive while holding one blocks forever.
DriveLock::DriveLock(const Drive& drive)
    : fd(open((drive.dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd >= 0)
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
}

DriveLock::~DriveLock() {
    if (fd >= 0)
        close(fd);
}

// "/tmp/sim//" becomes "/tmp/sim", while a lone "/" is kept.
SimDir::SimDir(std::string root) : rootDir(std::move(root)) {
    while (rootDir.size() > 1 && rootDir.back() == '/')
        rootDir.pop_back();
}

std::string SimDir::fromEnvironment() {
    const char* dir = getenv("QVBSIM_DIR");
    return dir != nullptr ? dir : "";
}

// Derives the root from a disc path: "/tmp/sim/d0/disc" loses "disc" and the slash, then the
// drive's directory, leaving "/tmp/sim". The state and drives files must both exist, so that an
// unrelated path ending in "disc" is not taken for a drive.
std::string SimDir::fromDevice(const std::string& device) {
    if (baseName(device) != "disc")
        return "";
    std::string driveDir = device.substr(0, device.size() - 4);
    if (!driveDir.empty())
        driveDir.pop_back();
    size_t slash = driveDir.rfind('/');
    if (slash == std::string::npos)
        return "";
    std::string root = slash == 0 ? "/" : driveDir.substr(0, slash);
    if (isFile(driveDir + "/state") && isFile(root + "/drives"))
        return root;
    return "";
}

std::vector<Drive> SimDir::drives() const {
    std::vector<Drive> list;
    for (const std::string& raw : split(readText(rootDir + "/drives"), '\n')) {
        std::string line = trimRight(raw);
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split(line, '\t');
        if (f.size() < 8)
            continue;
        Drive d;
        d.name = f[0];
        d.address = f[1];
        d.vendor = f[3];
        d.model = f[4];
        d.revision = f[5];
        // "-" is how add() writes an empty list, so it must not become a type of that name.
        if (f[6] != "-")
            d.writes = split(f[6], ',');
        if (f[7] != "-")
            d.reads = split(f[7], ',');
        long long speed = 0;
        if (f.size() > 8 && parseNumber(f[8], speed) && speed > 0)
            d.topSpeed = static_cast<int>(speed);
        // The directory, not the recorded device column, decides where a drive lives,
        // so that a moved emulator directory keeps working.
        d.dir = rootDir + "/" + d.name;
        // Counts accepted drives, not lines, so comments and short lines leave no gaps.
        d.ordinal = static_cast<int>(list.size());
        list.push_back(d);
    }
    return list;
}

// Tries exact matches first, then resolved paths, then device numbers, so a symlink never wins
// over a drive that matches literally. The prefix is stripped just for the address: "ATAPI:0,1,0"
// is compared as "0,1,0".
bool SimDir::find(const std::string& device, Drive& drive) const {
    std::vector<Drive> list = drives();
    std::string address = device;
    for (const char* prefix : {"ATAPI:", "ATA:"})
        if (startsWith(address, prefix))
            address = address.substr(std::string(prefix).size());
    for (const Drive& d : list)
        if (d.disc() == device || d.name == device || d.address == address) {
            drive = d;
            return true;
        }
    std::string resolved = realPath(device);
    for (const Drive& d : list)
        if (realPath(d.disc()) == resolved) {
            drive = d;
            return true;
        }
    // The number is a position in the table, so "/dev/sr1" is the second drive.
    for (const char* prefix : {"/dev/scd", "/dev/sr"}) {
        long long n = 0;
        if (startsWith(device, prefix) &&
            parseNumber(device.substr(std::string(prefix).size()), n) && n >= 0 &&
            n < static_cast<long long>(list.size())) {
            drive = list[static_cast<size_t>(n)];
            return true;
        }
    }
    return false;
}

bool SimDir::add(Drive& drive, std::string& problem) const {
    // The name becomes both a directory name and a table column, so separators of either kind are
    // refused.
    if (drive.name.empty() || drive.name.find_first_of("/\t\n ") != std::string::npos ||
        drive.name[0] == '.') {
        problem = "invalid drive name '" + drive.name + "'";
        return false;
    }
    if (mkdir(rootDir.c_str(), 0755) != 0 && errno != EEXIST) {
        problem = "cannot create " + rootDir;
        return false;
    }
    // Covers everything from reading the list to replacing the table, so two concurrent adds
    // cannot pick the same name or address.
    FileLock lock(rootDir + "/drives.lock");
    std::vector<Drive> list = drives();
    for (const Drive& d : list)
        if (d.name == drive.name) {
            problem = "drive " + drive.name + " exists";
            return false;
        }
    // Eight targets per bus, as on a SCSI bus.
    int n = static_cast<int>(list.size());
    // The tenth drive, with n = 9, gets "1,1,0".
    drive.address = std::to_string(n / 8) + "," + std::to_string(n % 8) + ",0";
    drive.dir = rootDir + "/" + drive.name;
    drive.ordinal = n;
    if (mkdir(drive.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        problem = "cannot create " + drive.dir;
        return false;
    }
    // The file must exist before realPath() resolves it for the table below. Without O_TRUNC, a
    // disc left in a reused directory keeps its content.
    int fd = open(drive.disc().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        problem = "cannot create " + drive.disc();
        return false;
    }
    close(fd);
    MediumState empty;
    {
        // The state is saved before the table names the drive, so a listed drive already has one.
        DriveLock driveLock(drive);
        if (!drive.save(empty)) {
            problem = "cannot write " + drive.statePath();
            return false;
        }
    }
    // The new line is appended to the raw text, so comments and lines that drives() skips survive
    // the rewrite.
    std::string text = readText(rootDir + "/drives");
    if (text.empty())
        text = listHeader;
    auto field = [](const std::vector<std::string>& v) { return v.empty() ? "-" : join(v, ","); };
    text += drive.name + "\t" + drive.address + "\t" + realPath(drive.disc()) + "\t" +
            drive.vendor + "\t" + drive.model + "\t" + drive.revision + "\t" + field(drive.writes) +
            "\t" + field(drive.reads) + "\t" + std::to_string(drive.topSpeed) + "\n";
    if (!writeTextAtomically(rootDir + "/drives", text)) {
        problem = "cannot write " + rootDir + "/drives";
        return false;
    }
    return true;
}

// The configured directory is tried first, then the one the device path itself points into. A
// relative "d0/disc" is completed with the working directory to find the root; find() then matches
// the original name through its resolved path.
bool locateDrive(const std::string& device, Drive& drive) {
    std::string root = SimDir::fromEnvironment();
    if (!root.empty() && SimDir(root).find(device, drive))
        return true;
    std::string derived = SimDir::fromDevice(device);
    if (derived.empty() && !startsWith(device, "/")) {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            derived = SimDir::fromDevice(std::string(cwd) + "/" + device);
    }
    return !derived.empty() && SimDir(derived).find(device, drive);
}
