// QVBverify installed set-user-id root and run by an ordinary user who swaps a link
// between a device node and a file only root may read, as fast as it can.

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t unprivileged = 65534;

// Runs `args` as the unprivileged user, its output (standard error merged) returned.
std::string runAsUser(const std::vector<std::string>& args, int* status = nullptr) {
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        // The leak checker cannot look at a process that became another user.
        std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
        gid_t gid = unprivileged;
        if (setgroups(1, &gid) != 0 || setgid(unprivileged) != 0 || setuid(unprivileged) != 0)
            _exit(126);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int s = 0;
    while (waitpid(pid, &s, 0) < 0 && errno == EINTR) {
    }
    if (status != nullptr)
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : 1000 + WTERMSIG(s);
    return output;
}

bool copyFile(const std::string& from, const std::string& to) {
    std::string bytes = readFile(from);
    if (bytes.empty())
        return false;
    writeFile(to, bytes);
    return true;
}

void makeImage(const std::string& preparer, const std::string& source, const std::string& image) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("genisoimage", "genisoimage", "-quiet", "-R", "-p", preparer.c_str(), "-o",
               image.c_str(), source.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "genisoimage failed";
}

// Makes `name` in `dir` a set-user-id root copy of `program`; the reason when that
// cannot be done here, else empty.
std::string setUserIdCopy(const TempDir& dir, const std::string& program, const std::string& name) {
    if (geteuid() != 0)
        return "the test must run as root to make a set-user-id program";
    struct statvfs fs;
    if (statvfs(dir.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0)
        return dir.path() + " lies on a file system mounted nosuid";
    std::string copy = dir.file(name);
    if (!copyFile(program, copy) || chown(copy.c_str(), 0, 0) != 0 ||
        chmod(copy.c_str(), 04755) != 0)
        return "cannot copy " + program;
    return "";
}

TEST(SetUserIdVerify, SwappedLinksNeverReadARootOnlyByte) {
    TempDir dir("qvbsetuid");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string reason = setUserIdCopy(dir, std::string(QVB_BIN_DIR) + "/QVBverify", "QVBverify");
    if (reason.empty())
        reason = setUserIdCopy(dir, "/usr/bin/id", "id");
    if (reason.empty() && runAsUser({dir.file("id")}).find("euid=0") == std::string::npos)
        reason = "a set-user-id program does not become root here";
    if (!reason.empty())
        GTEST_SKIP() << reason;

    dir.write("tree/readme", "public\n");
    makeImage("PUBLICPREPARER", dir.file("tree"), dir.file("public.iso"));
    makeImage("SECRETPREPARER", dir.file("tree"), dir.file("secret.iso"));
    ASSERT_EQ(chmod(dir.file("public.iso").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.file("secret.iso").c_str(), 0600), 0);
    // The user's own directory, where it may make and swap links.
    std::string play = dir.file("play");
    ASSERT_EQ(mkdir(play.c_str(), 0755), 0);
    ASSERT_EQ(chown(play.c_str(), unprivileged, unprivileged), 0);

    // What an attacker swaps: a device node (which passes a stat of the path) and the
    // root-only file. The swapping runs as the unprivileged user too.
    std::string link = play + "/l";
    pid_t swapper = fork();
    if (swapper == 0) {
        if (setgid(unprivileged) != 0 || setuid(unprivileged) != 0)
            _exit(126);
        const std::string targets[2] = {"/dev/null", dir.file("secret.iso")};
        for (long i = 0;; i++) {
            std::string next = play + "/next";
            unlink(next.c_str());
            if (symlink(targets[i % 2].c_str(), next.c_str()) != 0 ||
                rename(next.c_str(), link.c_str()) != 0)
                _exit(1);
        }
    }
    ASSERT_GT(swapper, 0);

    std::string program = dir.file("QVBverify");
    int runs = 0;
    std::vector<std::string> leaks;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (; runs < 600 && std::chrono::steady_clock::now() < deadline; runs++) {
        std::string out = runs % 2 == 0 ? runAsUser({program, "-readISOHeader", "0", link})
                                        : runAsUser({program, link, dir.file("public.iso")});
        if (out.find("SECRET") != std::string::npos || out.find("differ") != std::string::npos)
            leaks.push_back(out);
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_GE(runs, 100);
    EXPECT_TRUE(leaks.empty()) << leaks.size() << " of " << runs
                               << " runs read the root-only file, first:\n"
                               << leaks.front();

    // The helper still does its work for the user: its own image, and a device node it
    // may open, which is no drive.
    EXPECT_EQ(runAsUser({program, "-readISOHeader", "0", dir.file("public.iso")}),
              "preparer ID = PUBLICPREPARER\n");
    int status = 0;
    std::string out = runAsUser({program, "-readISOHeader", "0", dir.file("secret.iso")}, &status);
    EXPECT_EQ(out, dir.file("secret.iso") + ": not a CD/DVD drive\n");
    EXPECT_NE(status, 0);
}

} // namespace
