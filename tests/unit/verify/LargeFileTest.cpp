// QVBverify on files of 4 GiB and more, in images made by the real tools: genisoimage's
// "-allow-limited-size -udf" (one run of sectors, the ISO 9660 size modulo 4 GiB) and
// xorrisofs's ISO 9660 level 3 (multi-extent entries). The sources are sparse and the
// images are written sparsely, so the test costs time but next to no disk space.
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr off_t gib = 1LL << 30;
constexpr off_t largeSize = 4 * gib + 3 * 1024 * 1024 + 77;

struct Ran {
    int status = -1;
    std::string output;
};

// Runs `args` with standard output to `outputFile` (written sparsely: runs of zeros
// become holes) or, when that is empty, collected with standard error.
Ran run(const std::vector<std::string>& args, const std::string& outputFile = "") {
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        if (outputFile.empty())
            dup2(pipeFds[1], 2);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    Ran result;
    int out =
        outputFile.empty() ? -1 : open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> buffer(1 << 20);
    static const std::vector<char> zeroBuffer(1 << 20);
    off_t at = 0;
    for (;;) {
        ssize_t n = read(pipeFds[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (out < 0) {
            result.output.append(buffer.data(), static_cast<size_t>(n));
            continue;
        }
        bool zeros = memcmp(buffer.data(), zeroBuffer.data(), static_cast<size_t>(n)) == 0;
        if (!zeros && pwrite(out, buffer.data(), static_cast<size_t>(n), at) != n)
            result.output += "short write\n";
        at += n;
    }
    close(pipeFds[0]);
    if (out >= 0) {
        if (ftruncate(out, at) != 0)
            result.output += "cannot set the size\n";
        close(out);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

void putAt(const std::string& path, off_t offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

class LargeFile : public ::testing::Test {
protected:
    void SetUp() override {
        source = dir.file("src");
        dir.write("src/small.txt", "small\n");
        large = dir.file("src/video/large.bin");
        dir.write("src/video/large.bin", "");
        ASSERT_EQ(truncate(large.c_str(), largeSize), 0);
        // Marks where extents meet or a size taken modulo 4 GiB would end the file.
        putAt(large, 0, "first bytes");
        putAt(large, 4 * gib - 2048 - 5, "before the first extent ends");
        putAt(large, 4 * gib - 3, "across 4 GiB");
        putAt(large, largeSize - 9, "last bytes");
    }

    // An image of the source by the program with these options; its status.
    void image(const std::vector<std::string>& command) {
        std::vector<std::string> args = command;
        args.push_back(source);
        Ran made = run(args, disc);
        ASSERT_EQ(made.status, 0) << args[0];
    }

    Ran verify() { return run({std::string(QVB_BIN_DIR) + "/QVBverify", source, disc}); }

    TempDir dir{"qvbverify-large"};
    std::string source;
    std::string large;
    std::string disc = dir.file("disc");
};

} // namespace

TEST_F(LargeFile, ImagesOfBothToolsAreComparedWholeAndADifferencePastFourGiBIsFound) {
    struct Tool {
        const char* label;
        std::vector<std::string> command;
    };
    const Tool tools[] = {
        {"genisoimage", {"genisoimage", "-quiet", "-R", "-J", "-allow-limited-size", "-udf"}},
        {"xorrisofs", {"xorrisofs", "-quiet", "-R", "-J", "-iso-level", "3"}},
    };
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.label);
        putAt(large, 4 * gib + 100, "A");
        image(tool.command);
        Ran same = verify();
        EXPECT_EQ(same.status, 0) << same.output;
        EXPECT_EQ(same.output.find("error:"), std::string::npos) << same.output;

        putAt(large, 4 * gib + 100, "B");
        Ran changed = verify();
        EXPECT_NE(changed.status, 0);
        EXPECT_NE(changed.output.find("error: video/large.bin: differs at byte " +
                                      std::to_string(4 * gib + 100)),
                  std::string::npos)
            << changed.output;
    }
}

TEST_F(LargeFile, ASizeThatMerelyAgreesModuloFourGiBIsNoMatch) {
    image({"genisoimage", "-quiet", "-R", "-allow-limited-size", "-udf"});
    // Grown by 4 GiB after the image was made: same size modulo 4 GiB, other file.
    ASSERT_EQ(truncate(large.c_str(), largeSize + 4 * gib), 0);
    Ran grown = verify();
    EXPECT_NE(grown.status, 0);
    EXPECT_NE(grown.output.find("error: video/large.bin"), std::string::npos) << grown.output;
}
