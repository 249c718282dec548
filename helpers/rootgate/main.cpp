// QVBrootGate: the few operations of the server that need root. It is installed setuid
// root, so it trusts nothing of the caller's environment and runs no shell.
#include "CancelWatch.h"
#include "Drives.h"
#include "PamCheck.h"
#include "PamPolicy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A caller that closed 0, 1 or 2 would otherwise have our next open file take its place.
void keepStandardDescriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) < 0) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0)
                _exit(1);
            if (null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
}

// Modules and the libraries they load read variables such as LD_*, PAM_* or LOCPATH
// from the environment; none of the caller's may reach them.
void cleanEnvironment() {
    clearenv();
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
}

int usage() {
    printf("Usage: QVBrootGate -pam | -prepareDevice dev=PATH uid=N | -listIDEDevices | -scsi\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    keepStandardDescriptors();
    CancelWatch::prepare();
    PamPolicy::prepare();
    cleanEnvironment();
    umask(077);
    // Every line must reach the server at once, also when we are stopped.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return usage();
    CancelWatch::start();
    const char* op = argv[1];
    int rc;
    if (strcmp(op, "-pam") == 0 && argc == 2)
        rc = PamCheck::run();
    else if (strcmp(op, "-prepareDevice") == 0)
        rc = Drives::prepare(argc, argv);
    else if (strcmp(op, "-listIDEDevices") == 0 && argc == 2)
        rc = Drives::list();
    else if (strcmp(op, "-scsi") == 0 && argc == 2) {
        printf("-scsi: nothing to do, the running kernel reaches the drives directly\n");
        rc = 0;
    } else
        rc = usage();
    fflush(stdout);
    CancelWatch::removeMarker();
    return rc;
}
