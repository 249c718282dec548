#include "Privileges.h"

#include "VerifyError.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The major number of the SCSI generic driver's character nodes.
constexpr unsigned scsiGenericMajor = 21;

void fail(const std::string& text) {
    throw VerifyError(text);
}

// Opens a path that has no links in it, refusing one that has gained a link in any of
// its parts since; kernels without openat2 refuse a link in the last part only.
int openWithoutLinks(const char* path, int flags) {
    struct open_how how {};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        return open(path, flags | O_NOFOLLOW);
    return static_cast<int>(fd);
}

} // namespace

bool Privileges::elevated() {
    uid_t real, effective, saved;
    if (getresuid(&real, &effective, &saved) != 0)
        return false;
    return saved != real || effective != real;
}

void Privileges::lower() {
    if (!elevated())
        return;
    if (seteuid(getuid()) != 0)
        fail(std::string("cannot give up root: ") + strerror(errno));
}

bool Privileges::isDriveDescriptor(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if (S_ISCHR(st.st_mode))
        return major(st.st_rdev) == scsiGenericMajor;
    // Only the CD-ROM driver answers this request; disks, loops and the rest do not.
    return S_ISBLK(st.st_mode) && ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0;
}

// The caller may not open `path` itself. The path is resolved once with the caller's
// rights, the result is opened by root without following any link (a part swapped for a
// link in the meantime makes the open fail) and without waiting for a medium, and the
// descriptor must be a drive.
int Privileges::openAsRoot(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        return -1;
    if (seteuid(0) != 0)
        fail(std::string("cannot regain root: ") + strerror(errno));
    int fd = openWithoutLinks(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int err = errno;
    if (seteuid(getuid()) != 0) {
        if (fd >= 0)
            close(fd);
        fail(std::string("cannot give up root: ") + strerror(errno));
    }
    if (fd < 0) {
        errno = err;
        return -1;
    }
    if (!isDriveDescriptor(fd)) {
        close(fd);
        fail(path + ": not a CD/DVD drive");
    }
    // Reads wait for the drive as usual from here on.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int Privileges::openForReading(const std::string& path, bool drive) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int err = errno;
    if (fd < 0 && (err == EACCES || err == EPERM) && elevated()) {
        fd = openAsRoot(path);
        if (fd < 0)
            err = errno;
    }
    if (fd < 0) {
        // An empty drive refuses the open; a missing node is a drive that is not there.
        if (err == ENOMEDIUM || (drive && (err == ENOENT || err == ENXIO)))
            throw NoMediumError(path);
        throw VerifyError(path + ": " + strerror(err));
    }
    return fd;
}

void Privileges::drop() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (!elevated() && getegid() == gid)
        return;
    // Any of the three ids may be set to the real one without root.
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
        fail(std::string("cannot give up root: ") + strerror(errno));
    uid_t r, e, s;
    if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid)
        fail("cannot give up root");
}
