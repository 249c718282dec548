/*
 * Starts the browser as a child process under `timeout`, sends its standard output to a file and
 * waits for it to end. `chromium` calls `runOnce` and looks at the wait status; anything but a
 * normal exit with 0 leads to one more run with the same profile. The second run truncates the
 * output file, so no text of the first remains.
 */
#include "support/Chromium.h"

#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

int runOnce(const std::vector<std::string>& arguments, const std::string& out,
            const TempDir& profile) {
    std::vector<std::string> argv = {"timeout",
                                     "90",
                                     "chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.file("profile")};
    // The browser's own sandbox cannot run as root.
    if (geteuid() == 0)
        argv.push_back("--no-sandbox");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, so that vector must not change from here until
    // the process is started.
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string home = "HOME=" + profile.path();
    std::vector<char*> env;
    // The inherited HOME is left out, so that the one added below is the sole entry of that name.
    for (char** e = environ; *e != nullptr; e++)
        if (strncmp(*e, "HOME=", 5) != 0)
            env.push_back(*e);
    env.push_back(home.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

int chromium(const std::vector<std::string>& arguments, const std::string& out,
             const TempDir& profile) {
    // Chromium now and then ends by itself on a loaded machine. A run only reads a page
    // (its DOM or a screenshot), so a failed one is run once more.
    int status = runOnce(arguments, out, profile);
    // A run stopped by `timeout` exits with 124 and is repeated as well, so a call can take about
    // twice 90 seconds.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return status;
    std::cerr << "chromium ended with wait status " << status << "; once more\n";
    return runOnce(arguments, out, profile);
}
