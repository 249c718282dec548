#include "Privileges.h"

#include "VerifyError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool Privileges::elevated() {
    return geteuid() != getuid();
}

int Privileges::openForReading(const std::string& path, bool drive) {
    struct stat st;
    bool deviceNode = stat(path.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
    uid_t effective = geteuid();
    bool lowered = false;
    if (elevated() && !deviceNode) {
        if (seteuid(getuid()) != 0)
            throw VerifyError(std::string("cannot give up root: ") + strerror(errno));
        lowered = true;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int err = errno;
    if (lowered && seteuid(effective) != 0)
        throw VerifyError(std::string("cannot regain root: ") + strerror(errno));
    if (fd < 0) {
        // An empty drive refuses the open; a missing node is a drive that is not there.
        if (err == ENOMEDIUM || (drive && (err == ENOENT || err == ENXIO)))
            throw NoMediumError(path);
        throw VerifyError(path + ": " + strerror(err));
    }
    return fd;
}

void Privileges::drop() {
    if (!elevated() && getegid() == getgid())
        return;
    if (setgid(getgid()) != 0 || setuid(getuid()) != 0)
        throw VerifyError(std::string("cannot give up root: ") + strerror(errno));
}
