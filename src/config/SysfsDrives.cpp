/*
 * Builds a list of optical drives from two sysfs trees and answers lookups in it. The constructor
 * goes through the sr nodes first and the sg nodes second; entryFor joins both into one record
 * when all four address numbers agree. The order matters, because an sg node is also accepted when
 * its address is already in the list. The lookups return pointers into that list, so these must
 * not outlive the object.
 */
#include "config/SysfsDrives.h"

#include "foundation/FileIO.h"

#include <cstdio>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// SCSI peripheral device types of optical drives.
constexpr int typeWorm = 4;
constexpr int typeCdrom = 5;

// A directory that cannot be opened gives an empty list, the same as one without matches. The name
// must be longer than the prefix: "sr0" passes, a bare "sr" does not.
std::vector<std::string> entriesStartingWith(const std::string& dir, const char* prefix) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    std::string p = prefix;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, p.size(), p) == 0 && name.size() > p.size())
            names.push_back(name);
    }
    closedir(d);
    return names;
}

// "H:C:T:L", the last component of the `device` link of a node's directory.
bool scsiAddress(const std::string& nodeDir, int address[4]) {
    char target[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is kept free for it.
    ssize_t n = readlink((nodeDir + "/device").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    std::string link = target;
    size_t slash = link.rfind('/');
    std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    char rest = '\0';
    // The extra %c catches trailing text: "2:0:0:0" converts four fields and is accepted,
    // "2:0:0:0x" converts five and "2:0:0" three, and both are refused.
    return sscanf(name.c_str(), "%d:%d:%d:%d%c", &address[0], &address[1], &address[2], &address[3],
                  &rest) == 4;
}

// The "major:minor" text of a node's `dev` file; empty when there is none.
std::string deviceNumber(const std::string& nodeDir) {
    std::string text;
    if (!readWholeFile((nodeDir + "/dev").c_str(), text))
        return "";
    // byNode compares this text for equality with one it builds itself, such as "11:0", so a line
    // end left here would prevent every match.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Stays -1, which is neither optical type, when the file cannot be read or holds no number.
int deviceType(const std::string& nodeDir) {
    std::string text;
    int type = -1;
    if (readWholeFile((nodeDir + "/device/type").c_str(), text))
        sscanf(text.c_str(), "%d", &type);
    return type;
}

} // namespace

SysfsDrives::SysfsDrives(const std::string& root) {
    std::string block = root + "/block";
    for (const std::string& name : entriesStartingWith(block, "sr")) {
        int a[4];
        if (!scsiAddress(block + "/" + name, a))
            continue;
        SysfsDrive& d = entryFor(a[0], a[1], a[2], a[3]);
        d.blockDevice = "/dev/" + name;
        d.blockNumber = deviceNumber(block + "/" + name);
    }
    std::string generic = root + "/class/scsi_generic";
    for (const std::string& name : entriesStartingWith(generic, "sg")) {
        std::string dir = generic + "/" + name;
        int a[4];
        if (!scsiAddress(dir, a))
            continue;
        int type = deviceType(dir);
        bool known = false;
        for (const SysfsDrive& d : found)
            known =
                known || (d.host == a[0] && d.channel == a[1] && d.target == a[2] && d.lun == a[3]);
        // Disks and tapes have generic nodes too; only optical drives count.
        if (!known && type != typeCdrom && type != typeWorm)
            continue;
        SysfsDrive& d = entryFor(a[0], a[1], a[2], a[3]);
        d.genericDevice = "/dev/" + name;
        d.genericNumber = deviceNumber(dir);
    }
}

// Finds or appends the record of an address. The reference holds only until the next call, since
// push_back may move the entries.
SysfsDrive& SysfsDrives::entryFor(int host, int channel, int target, int lun) {
    for (SysfsDrive& d : found)
        if (d.host == host && d.channel == channel && d.target == target && d.lun == lun)
            return d;
    SysfsDrive d;
    d.host = host;
    d.channel = channel;
    d.target = target;
    d.lun = lun;
    found.push_back(d);
    return found.back();
}

const SysfsDrive* SysfsDrives::atBusAddress(int bus, int target, int lun) const {
    const SysfsDrive* match = nullptr;
    for (const SysfsDrive& d : found) {
        if (d.host != bus || d.target != target || d.lun != lun)
            continue;
        // The first match stays unless a later one is on channel 0: channels 2, 1, 0 give 0, while
        // 2, 1 give 2.
        if (match == nullptr || (d.channel == 0 && match->channel != 0))
            match = &d;
    }
    return match;
}

const SysfsDrive* SysfsDrives::byNode(const std::string& path) const {
    // A drive lacking one of its nodes has an empty name there, which an empty path would match.
    if (path.empty())
        return nullptr;
    // /dev/scdN is the old name of /dev/srN.
    std::string name = path.compare(0, 8, "/dev/scd") == 0 ? "/dev/sr" + path.substr(8) : path;
    for (const SysfsDrive& d : found)
        if (d.blockDevice == name || d.genericDevice == name)
            return &d;
    // stat follows symbolic links, so a link such as /dev/cdrom yields the device number of the
    // node it points to.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)))
        return nullptr;
    std::string number =
        std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    // Block and character devices are numbered separately, so the same "major:minor" may mean two
    // devices; the kind of node decides which number is compared.
    for (const SysfsDrive& d : found)
        if (S_ISBLK(st.st_mode) ? d.blockNumber == number : d.genericNumber == number)
            return &d;
    return nullptr;
}
