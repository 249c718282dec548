// setScheduler PID POLICY PRIORITY
//
// Gives process PID the scheduling policy POLICY ("RR", "FIFO" or "OTHER") with
// PRIORITY. The server runs it when it may not change the policy itself; installed
// setuid root, it still acts only on processes of the user who started it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

int usage() {
    fprintf(stderr, "usage: setScheduler PID RR|FIFO|OTHER PRIORITY\n");
    return 2;
}

bool number(const char* text, long& value) {
    if (*text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    return errno == 0 && *end == '\0';
}

// The real user id of a process from /proc; -1 when it cannot be read.
long ownerOf(long pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return -1;
    char line[256];
    long uid = -1;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "Uid: %ld", &uid) == 1)
            break;
    fclose(f);
    return uid;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4)
        return usage();
    long pid = 0;
    long priority = 0;
    if (!number(argv[1], pid) || pid <= 0 || !number(argv[3], priority))
        return usage();
    int policy;
    if (strcmp(argv[2], "RR") == 0)
        policy = SCHED_RR;
    else if (strcmp(argv[2], "FIFO") == 0)
        policy = SCHED_FIFO;
    else if (strcmp(argv[2], "OTHER") == 0)
        policy = SCHED_OTHER;
    else
        return usage();
    if (priority < sched_get_priority_min(policy) || priority > sched_get_priority_max(policy)) {
        fprintf(stderr, "setScheduler: priority %ld out of range for %s\n", priority, argv[2]);
        return 1;
    }
    // With root's rights from the set-user-id bit, anyone could otherwise starve the machine.
    uid_t caller = getuid();
    if (caller != 0) {
        long owner = ownerOf(pid);
        if (owner < 0) {
            fprintf(stderr, "setScheduler: no process %ld\n", pid);
            return 1;
        }
        if (owner != static_cast<long>(caller)) {
            fprintf(stderr, "setScheduler: process %ld belongs to another user\n", pid);
            return 1;
        }
    }
    struct sched_param param = {};
    param.sched_priority = static_cast<int>(priority);
    if (sched_setscheduler(static_cast<pid_t>(pid), policy, &param) != 0) {
        fprintf(stderr, "setScheduler: cannot set process %ld to %s %ld: %s\n", pid, argv[2],
                priority, strerror(errno));
        return 1;
    }
    return 0;
}
