#include "CancelWatch.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string markerPath() {
    return "/tmp/QVBcancel-" + std::to_string(getpid());
}

// A marker older than our start was left for an earlier process with our pid.
bool isFresh(const struct stat& st, time_t started) {
    return st.st_mtime + 2 >= started;
}

} // namespace

void CancelWatch::start() {
    time_t started = time(nullptr);
    std::thread watcher([started] {
        std::string path = markerPath();
        for (;;) {
            struct stat st;
            // lstat: the marker lies in a directory everybody may write to.
            if (lstat(path.c_str(), &st) == 0) {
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
    unlink(markerPath().c_str());
}
