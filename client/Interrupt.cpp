#include "Interrupt.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {
int pipeFds[2] = {-1, -1};
std::atomic<int> presses{0};

void onInterrupt(int) {
    presses.fetch_add(1);
    char byte = 1;
    // Nobody may block in a handler; a full pipe is readable anyway.
    ssize_t written = write(pipeFds[1], &byte, 1);
    (void)written;
}
} // namespace

namespace interrupt {
void install() {
    if (pipeFds[0] >= 0)
        return;
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking send returns, so an upload notices Ctrl-C at once.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int fd() {
    return pipeFds[0];
}
bool requested() {
    return presses.load() > 0;
}
int count() {
    return presses.load();
}
void drain() {
    char bytes[64];
    while (pipeFds[0] >= 0 && read(pipeFds[0], bytes, sizeof bytes) > 0) {
    }
}
} // namespace interrupt
