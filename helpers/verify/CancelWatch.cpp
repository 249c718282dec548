#include "CancelWatch.h"

#include "VerifyError.h"

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t terminateSignalled = 0;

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
}

std::string CancelWatch::markerPath() {
    return "/tmp/QVBcancel-" + std::to_string(getpid());
}

bool CancelWatch::requested() {
    if (terminateSignalled)
        return true;
    struct stat st;
    return stat(markerPath().c_str(), &st) == 0;
}

void CancelWatch::check() {
    if (requested())
        throw CancelledError();
}

void CancelWatch::removeMarker() {
    unlink(markerPath().c_str());
}
