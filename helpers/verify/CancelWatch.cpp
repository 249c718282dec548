#include "CancelWatch.h"

#include "VerifyError.h"

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t terminateSignalled = 0;
// The server's cancel directory, taken from QVBcancelDir at the start; empty without one.
std::string cancelDir;

void onTerminate(int) {
    terminateSignalled = 1;
}

} // namespace

void CancelWatch::install() {
    struct sigaction action = {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read from a slow drive returns early and the loop sees the flag.
    sigaction(SIGTERM, &action, nullptr);
    // A parent that started us with SIGTERM blocked still expects it to stop us.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &terminate, nullptr);
    const char* dir = getenv("QVBcancelDir");
    if (dir != nullptr && dir[0] == '/')
        cancelDir = dir;
}

std::string CancelWatch::markerPath() {
    return cancelDir + "/QVBcancel-" + std::to_string(getpid());
}

bool CancelWatch::trustedDirectory() {
    // Only the user who ran us (the server user) may have put a marker there.
    struct stat st;
    return !cancelDir.empty() && lstat(cancelDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

bool CancelWatch::requested() {
    if (terminateSignalled)
        return true;
    struct stat st;
    return trustedDirectory() && lstat(markerPath().c_str(), &st) == 0;
}

void CancelWatch::check() {
    if (requested())
        throw CancelledError();
}

void CancelWatch::removeMarker() {
    if (trustedDirectory())
        unlink(markerPath().c_str());
}
