/*
 * Hands the device node of a CD/DVD drive to a user, and prints the drives the running kernel
 * lists. A handover goes through checks in a fixed order: arguments, caller, form of the path,
 * type of node, then the opened node itself; owner and mode change last, through the descriptor
 * that was checked. What counts as a drive is decided from device numbers and small files below
 * /sys and /proc/ide. Results and refusals are printed to standard output, and the return value is
 * the exit status: 0 for success, 1 for a refusal, 2 for bad arguments.
 */
#include "Drives.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// Valid for block nodes only: character devices have majors of their own, so the same number means
// another driver there.
constexpr unsigned scsiCdromMajor = 11;
constexpr int scsiTypeCdrom = 5;

// The first word of a small kernel file; empty when it cannot be read.
std::string firstWord(const std::string& path) {
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return "";
    char text[256] = {};
    // One byte stays free for the terminator, so at most 255 bytes are looked at.
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    std::string s = text;
    size_t start = s.find_first_not_of(" \t\n");
    if (start == std::string::npos)
        return "";
    size_t end = s.find_first_of(" \t\n", start);
    // Drops the line end the kernel adds: "5\n" becomes "5", which callers can compare directly.
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool isIdeMajor(unsigned major) {
    // The old driver had a separate major for each IDE interface, and they are not contiguous,
    // hence a list and no range.
    static const unsigned majors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};
    for (unsigned m : majors)
        if (m == major)
            return true;
    return false;
}

// Returns the exit status 1, so that a caller can report and leave in one statement.
int refuse(const std::string& path, const char* why) {
    printf("-prepareDevice: %s: %s\n", path.c_str(), why);
    return 1;
}

// The path as components; false for anything but a plain absolute path below /dev.
bool components(const std::string& path, std::vector<std::string>& parts) {
    if (path.compare(0, 5, "/dev/") != 0)
        return false;
    size_t start = 1;
    // Runs once more when start equals the length, so a trailing slash yields an empty part and is
    // refused: "/dev/sr0" gives "dev" and "sr0", while "/dev/" and "/dev//sr0" fail.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        parts.push_back(part);
        start = end + 1;
    }
    return parts.size() >= 2 && parts[0] == "dev";
}

// Opens the node without following a symbolic link on any component, so that nothing
// can swap the checked path for another one between the check and the change.
int openNode(const std::vector<std::string>& parts) {
    int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Walks down to the parent of the node, holding one descriptor at a time; a failed step leaves
    // dir negative and ends the loop.
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); i++) {
        int next = openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    if (dir < 0)
        return -1;
    // O_PATH: opening some devices (a watchdog, a tape) has effects of its own.
    int fd = openat(dir, parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    return fd;
}

bool parseUid(const char* text, uid_t& uid) {
    // Ten digits at most keep the sum far below the limit of the 64-bit value, so it cannot
    // overflow before the range check.
    if (*text == '\0' || strlen(text) > 10)
        return false;
    unsigned long long value = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    // The highest uid, 4294967295, is refused because chown takes it as "leave the owner alone".
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1)))
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

} // namespace

// Asks the kernel's sources from the cheapest to the oldest. A character node can pass by its SCSI
// type only. A file that cannot be read gives an empty word, which matches nothing, so the answer
// is then no.
bool Drives::isOpticalDrive(bool block, unsigned major, unsigned minor, const std::string& name) {
    if (block && major == scsiCdromMajor)
        return true;
    std::string sys = std::string(block ? "/sys/dev/block/" : "/sys/dev/char/") +
                      std::to_string(major) + ":" + std::to_string(minor) + "/device/";
    if (firstWord(sys + "type") == std::to_string(scsiTypeCdrom))
        return true;
    if (block && firstWord(sys + "media") == "cdrom")
        return true;
    // The old IDE driver reports the media kind below /proc/ide.
    return block && isIdeMajor(major) && name.compare(0, 2, "hd") == 0 &&
           name.find('/') == std::string::npos &&
           firstWord("/proc/ide/" + name + "/media") == "cdrom";
}

int Drives::prepare(int argc, char** argv) {
    const char* dev = nullptr;
    const char* uidText = nullptr;
    // Starts behind the operation name; if an argument is repeated, the last one counts.
    for (int i = 2; i < argc; i++) {
        if (strncmp(argv[i], "dev=", 4) == 0)
            dev = argv[i] + 4;
        else if (strncmp(argv[i], "uid=", 4) == 0)
            uidText = argv[i] + 4;
    }
    uid_t uid = 0;
    if (dev == nullptr || uidText == nullptr || !parseUid(uidText, uid)) {
        printf("Usage: QVBrootGate -prepareDevice dev=PATH uid=N\n");
        return 2;
    }
    std::string path = dev;
    // A caller may take a drive for itself only; root may name any user.
    if (getuid() != 0 && uid != getuid())
        return refuse(path, "uid is not the caller's");
    std::vector<std::string> parts;
    if (!components(path, parts))
        return refuse(path, "not a device below /dev");
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return refuse(path, strerror(errno));
    if (S_ISLNK(st.st_mode))
        return refuse(path, "is a symbolic link");
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode))
        return refuse(path, "not a device node");
    int fd = openNode(parts);
    if (fd < 0)
        return refuse(path, strerror(errno));
    // O_PATH with O_NOFOLLOW opens a link in the last place itself instead of failing. The
    // comparison of mode and device number catches that, as well as a node replaced since lstat.
    struct stat opened;
    bool same =
        fstat(fd, &opened) == 0 && opened.st_mode == st.st_mode && opened.st_rdev == st.st_rdev;
    if (!same) {
        close(fd);
        return refuse(path, "changed while it was checked");
    }
    if (!isOpticalDrive(S_ISBLK(opened.st_mode), major(opened.st_rdev), minor(opened.st_rdev),
                        parts.back())) {
        close(fd);
        return refuse(path, "not a CD/DVD drive");
    }
    // Through the descriptor, so both changes reach exactly the node that was checked.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // Adds read and write for the owner and keeps the other permission bits: 0440 becomes 0640.
    mode_t mode = (opened.st_mode & 0777) | S_IRUSR | S_IWUSR;
    // An O_PATH descriptor is not accepted by fchown or fchmod, hence the empty path here and the
    // /proc link for chmod. The group stays as it is.
    bool ok = fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0 &&
              chmod(self.c_str(), mode) == 0;
    // Saved first, since close may overwrite errno.
    int error = errno;
    close(fd);
    if (!ok)
        return refuse(path, strerror(error));
    printf("-prepareDevice: %s given to uid %u\n", path.c_str(), static_cast<unsigned>(uid));
    return 0;
}

int Drives::list() {
    // Where /proc/ide exists, its entries are the whole answer and /sys/block is not consulted.
    if (DIR* ide = opendir("/proc/ide")) {
        std::vector<std::string> names;
        while (dirent* e = readdir(ide))
            if (strncmp(e->d_name, "hd", 2) == 0)
                names.emplace_back(e->d_name);
        closedir(ide);
        for (const std::string& name : names) {
            std::string media = firstWord("/proc/ide/" + name + "/media");
            std::string driver = firstWord("/proc/ide/" + name + "/driver");
            printf("/dev/%s %s %s\n", name.c_str(), media.empty() ? "unknown" : media.c_str(),
                   driver.empty() ? "unknown" : driver.c_str());
        }
        return 0;
    }
    // Current kernels drive every CD/DVD drive through the SCSI layer.
    if (DIR* blocks = opendir("/sys/block")) {
        std::vector<std::string> names;
        while (dirent* e = readdir(blocks))
            if (strncmp(e->d_name, "sr", 2) == 0)
                names.emplace_back(e->d_name);
        closedir(blocks);
        for (const std::string& name : names) {
            char target[512] = {};
            std::string link = "/sys/block/" + name + "/device/driver";
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            std::string driver = "sr";
            // readlink adds no terminator. The driver is the last part of the target, so
            // ".../drivers/sr" gives "sr"; without a readable link the preset name stays.
            if (n > 0) {
                target[n] = '\0';
                const char* slash = strrchr(target, '/');
                driver = slash != nullptr ? slash + 1 : target;
            }
            printf("/dev/%s cdrom %s\n", name.c_str(), driver.c_str());
        }
    }
    return 0;
}
