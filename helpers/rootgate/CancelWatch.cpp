#include "CancelWatch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Set once by prepare, before the watcher thread exists. A plain array: the watcher
// still reads it while the main thread runs the exit handlers.
char cancelDir[1024] = "";
// The user who ran us: -pam makes the real id root later.
uid_t caller = 0;

std::string markerPath() {
    return std::string(cancelDir) + "/QVBcancel-" + std::to_string(getpid());
}

bool trustedDirectory() {
    struct stat st;
    return cancelDir[0] != '\0' && lstat(cancelDir, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == caller && (st.st_mode & 077) == 0;
}

// A marker older than our start was left for an earlier process with our pid.
bool isFresh(const struct stat& st, time_t started) {
    return st.st_mtime + 2 >= started;
}

} // namespace

void CancelWatch::prepare() {
    caller = getuid();
    const char* dir = getenv("QVBcancelDir");
    if (dir != nullptr && dir[0] == '/' && strlen(dir) < sizeof cancelDir)
        memcpy(cancelDir, dir, strlen(dir) + 1);
}

void CancelWatch::start() {
    time_t started = time(nullptr);
    std::thread watcher([started] {
        std::string path = markerPath();
        for (;;) {
            struct stat st;
            if (trustedDirectory() && lstat(path.c_str(), &st) == 0) {
                unlink(path.c_str());
                if (isFresh(st, started)) {
                    printf("cancelled\n");
                    fflush(stdout);
                    _exit(3);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    watcher.detach();
}

void CancelWatch::removeMarker() {
    if (trustedDirectory())
        unlink(markerPath().c_str());
}
