// QVBverify run as the server runs it, against images made by the real genisoimage.

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds small source trees, turns them into disc images, damages one side or the other and checks
// what the verifier prints and how it exits. Each run goes through execute(), which forks,
// collects the merged output and splits it into the lines of an Outcome; the tests then judge the
// exit status and the lines beginning with a given prefix. The fixtures make a fresh temporary
// directory and images in SetUp, so a test may alter files freely. Source and image must be made
// before either is changed, since the difference between them is what is being tested.
const std::string verifyProgram = std::string(QVB_BIN_DIR) + "/QVBverify";

// Carries the child's process id besides its result, because a cancel marker is named after that
// id and the tests look for it once the process is gone.
struct Outcome {
    pid_t pid = 0;
    // The offset of 1000 keeps signals apart from exit codes, which end at 255: an exit with 15 is
    // stored as 15, death by SIGTERM as 1015. The initial -1 matches neither.
    int status = -1; // exit code; 1000 + n when killed by signal n
    std::vector<std::string> lines;

    std::string lastLine() const { return lines.empty() ? "" : lines.back(); }
    // Returns whole lines in output order, prefix included, and matches at the start of the line
    // only. Comparing the result with a one-element vector therefore checks the text and also that
    // no second such line was printed.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0)
                found.push_back(l);
        return found;
    }
    std::string text() const {
        std::string all;
        for (const std::string& l : lines)
            all += l + "\n";
        return all;
    }
};

// Runs a program with its output (standard error merged, as the server starts it)
// collected; `inChild` runs between fork and exec.
Outcome execute(const std::vector<std::string>& args, const std::function<void()>& inChild = {}) {
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        // Runs after the output is redirected and in the process that becomes the program. Its
        // getpid() is therefore the id the parent sees, and environment changes made here reach
        // the program but not the test.
        if (inChild)
            inChild();
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    // The parent has to give up its own write end, or read would not report end of file after the
    // child has exited.
    close(out[1]);
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << args[0] << " did not finish in time";
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that the last write end was closed, the normal way out of the loop.
        if (n <= 0)
            break;
        output.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Outcome run;
    run.pid = pid;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    // Cuts at newlines and keeps empty lines in the middle, but adds none for a final newline:
    // "a\n\nb\n" gives "a", "" and "b". Thus lastLine() is the last line really printed.
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        // A last line without a newline still counts; end then lies at the end of the output and
        // start moves past it, which ends the loop.
        if (end == std::string::npos)
            end = output.size();
        run.lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return run;
}

Outcome verify(const std::vector<std::string>& args, const std::function<void()>& inChild = {}) {
    std::vector<std::string> all = {verifyProgram};
    all.insert(all.end(), args.begin(), args.end());
    return execute(all, inChild);
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this function only; called
// from a fixture's SetUp, it also keeps the test body from running.
void makeImage(const std::vector<std::string>& options, const std::string& source,
               const std::string& image) {
    std::vector<std::string> args = {"genisoimage", "-quiet"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-o", image, source});
    Outcome run = execute(args);
    ASSERT_EQ(run.status, 0) << run.text();
}

// The same seed gives the same bytes on every run, since the output of mt19937 is fixed by the
// standard. Varied content also makes data read from a wrong offset stand out, which a file of
// equal bytes would hide.
std::string pseudoRandom(size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// Flips the lowest bit, so the byte is certain to differ whatever it was and the size stays the
// same. A second call at the same offset would restore it. The offset must lie inside the file, or
// pread returns 0 and the assertion fails.
void changeByte(const std::string& path, off_t offset) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << path;
    unsigned char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, offset), 1);
    c ^= 0x01;
    ASSERT_EQ(pwrite(fd, &c, 1, offset), 1);
    close(fd);
}

// Gives -1 when the file cannot be examined, which no existing file can have as its size.
off_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Places `image` at sector `lba` of the disc file, as a drive writes a session.
void writeAt(const std::string& disc, const std::string& image, off_t lba) {
    std::string bytes = readFile(image);
    int fd = open(disc.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // The file is not truncated on opening, so an earlier session stays in place. Writing beyond
    // the end leaves a gap that reads as zeros, standing for the sectors between sessions.
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), lba * 2048),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
}

const std::string bigFile = "data/big.bin";
// The 1234 bytes beyond 6 MiB make the file end inside a sector, so its last sector holds data and
// filling. At 6292690 bytes it also makes up nearly all of the tree and sets the progress figures
// expected below.
const size_t bigSize = 6 * 1024 * 1024 + 1234;
const std::string longName =
    "docs/a long file name with blanks that goes well beyond sixty-four characters.txt";
// Too long for its directory record, so its Rock Ridge name continues elsewhere.
const std::string veryLongName = "docs/" + std::string(230, 'n') + ".txt";

// A source tree with what each naming scheme mangles differently: mixed case and odd
// characters, names over Joliet's 64 characters, names that plain ISO 9660 shortens to
// the same (the image maker numbers them in an order of its own), a tree deeper than
// plain ISO 9660 allows, a file of several MB.
void makeTree(const TempDir& dir, const std::string& root) {
    dir.write(root + "/README", "read me\n");
    dir.write(root + "/Mixed Case+Name.TxT", "mixed\n");
    dir.write(root + "/.hidden", "hidden\n");
    dir.write(root + "/" + longName, "long\n");
    dir.write(root + "/" + veryLongName, "very long\n");
    dir.write(root + "/docs/a long file name with blanks, first version.txt", "first\n");
    dir.write(root + "/docs/a long file name with blanks, second version.txt", "second!\n");
    dir.write(root + "/docs/a long file name with blanks, third version.txt", "third\n");
    dir.write(root + "/docs/archive.tar.gz", "not really\n");
    dir.write(root + "/a/b/c/d/e/f/g/h/i/deep.txt", "deep\n");
    dir.write(root + "/" + bigFile, pseudoRandom(bigSize, 7));
}

// One way of calling the image maker. The label becomes part of the test's name, so it must be
// unique and made of letters and digits.
struct Naming {
    const char* label;
    std::vector<std::string> options;
};

// GoogleTest finds this overload through the parameter's namespace and prints the label; otherwise
// it would show the raw bytes of the struct.
void PrintTo(const Naming& naming, std::ostream* out) {
    *out << naming.label;
}

// Every test below runs once per naming scheme, with the same expectations: paths are reported as
// the source spells them, even where the disc holds a shortened name.
class TreeVerify : public ::testing::TestWithParam<Naming> {
protected:
    void SetUp() override {
        makeTree(dir, "src");
        source = dir.file("src");
        disc = dir.file("disc");
        makeImage(GetParam().options, source, disc);
    }

    TempDir dir{"qvbverify"};
    std::string source;
    std::string disc;
};

TEST_P(TreeVerify, MatchingTreeExitsZeroWithProgress) {
    Outcome run = verify({"maxSpeed=8", source, disc});
    EXPECT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.starting("error:").empty()) << run.text();

    // The server reads "%d MB, %d" and makes its percentage from the first number, so a
    // small disc reports every megabyte on the way.
    std::vector<int> reported;
    // Both variables are overwritten by each line that parses, so total ends up as the figure from
    // the last progress line, while the first numbers are gathered in order. Other output does not
    // yield two numbers and is passed over.
    int mb = 0, total = 0;
    for (const std::string& line : run.lines)
        if (sscanf(line.c_str(), "%d MB, %d", &mb, &total) == 2)
            reported.push_back(mb);
    EXPECT_EQ(reported, (std::vector<int>{0, 1, 2, 3, 4, 5, 6})) << run.text();
    EXPECT_EQ(total, 6) << run.text();
}

// Offset 5000000 lies well inside the big file, past many reads' worth of data, so the reported
// position shows that offsets are counted from the start of the file.
TEST_P(TreeVerify, ChangedByteIsOneErrorNamingTheFile) {
    changeByte(dir.file("src/" + bigFile), 5000000);
    Outcome run = verify({source, disc});
    EXPECT_NE(run.status, 0);
    std::vector<std::string> errors = run.starting("error:");
    ASSERT_EQ(errors.size(), 1u) << run.text();
    EXPECT_NE(errors[0].find(bigFile), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("5000000"), std::string::npos) << errors[0];
}

TEST_P(TreeVerify, ChangedByteInCollidingNameIsFoundInThatFile) {
    std::string name = "docs/a long file name with blanks, second version.txt";
    // Turns the "c" of "second!" into "b". Had the colliding names been paired wrongly, the error
    // would name another file or there would be more than one.
    changeByte(dir.file("src/" + name), 2);
    Outcome run = verify({source, disc});
    std::vector<std::string> errors = run.starting("error:");
    ASSERT_EQ(errors.size(), 1u) << run.text();
    EXPECT_NE(errors[0].find(name), std::string::npos) << errors[0];
}

// The files are added after the image was made. A missing directory counts once and its contents
// are not listed, hence two errors, with docs ahead of newdir.
TEST_P(TreeVerify, FilesMissingOnDiscAreErrors) {
    dir.write("src/docs/added later.txt", "new\n");
    dir.write("src/newdir/inside.txt", "new\n");
    Outcome run = verify({source, disc});
    EXPECT_NE(run.status, 0);
    std::vector<std::string> errors = run.starting("error:");
    // Has to be an ASSERT: the lines after it index the vector, which must not happen when it is
    // shorter.
    ASSERT_EQ(errors.size(), 2u) << run.text();
    EXPECT_NE(errors[0].find("docs/added later.txt"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("newdir"), std::string::npos) << errors[1];
}

// The source tree decides what is looked up, so extra files on the disc pass.
TEST_P(TreeVerify, FileOnlyOnDiscIsNoError) {
    ASSERT_EQ(unlink(dir.file("src/README").c_str()), 0);
    Outcome run = verify({source, disc});
    EXPECT_EQ(run.status, 0) << run.text();
}

// Plain and Joliet trees need -D to keep the deep directory at all.
INSTANTIATE_TEST_SUITE_P(
    Namings, TreeVerify,
    ::testing::Values(Naming{"RockRidge", {"-R"}}, Naming{"Joliet", {"-J", "-D"}},
                      Naming{"Plain", {"-D"}},
                      Naming{"PlainFullNames", {"-D", "-full-iso9660-filenames"}},
                      Naming{"AsTheServerMakesThem",
                             {"-joliet", "-follow-links", "-full-iso9660-filenames",
                              "-rational-rock", "-preparer", "QVBserver Pro 1.0.0"}}),
    [](const ::testing::TestParamInfo<Naming>& info) { return info.param.label; });

// Without Rock Ridge the Joliet tree is the one to read: here only it holds the file.
TEST(JolietTree, IsReadWhenThereIsNoRockRidge) {
    TempDir dir("qvbverify");
    dir.write("src/shown.txt", "shown\n");
    dir.write("src/only in Joliet.txt", "hidden from the plain tree\n");
    // The -hide option takes the file out of the ISO 9660 tree but leaves it in the Joliet one.
    // The second image has no Joliet tree, so the same file must be missing there, which proves
    // that the hiding worked.
    makeImage({"-J", "-hide", "only in Joliet.txt"}, dir.file("src"), dir.file("joliet"));
    makeImage({"-hide", "only in Joliet.txt"}, dir.file("src"), dir.file("plain"));

    Outcome run = verify({dir.file("src"), dir.file("joliet")});
    EXPECT_EQ(run.status, 0) << run.text();
    run = verify({dir.file("src"), dir.file("plain")});
    EXPECT_EQ(run.starting("error:"),
              std::vector<std::string>{"error: only in Joliet.txt: not found on disc"});
}

// Compares an image file with a disc sector by sector, without regard to the files inside. The
// disc starts as an exact copy, so any reported difference comes from the test's own change.
class ImageVerify : public ::testing::Test {
protected:
    void SetUp() override {
        makeTree(dir, "src");
        image = dir.file("image.iso");
        disc = dir.file("disc");
        makeImage({"-R", "-J"}, dir.file("src"), image);
        writeFile(disc, readFile(image));
    }

    TempDir dir{"qvbverify"};
    std::string image;
    std::string disc;
};

TEST_F(ImageVerify, SameSectorsExitZero) {
    Outcome run = verify({image, disc});
    EXPECT_EQ(run.status, 0) << run.text();
    EXPECT_TRUE(run.starting("error:").empty());
}

TEST_F(ImageVerify, ChangedSectorsAreReportedByNumber) {
    // Byte 17 of sector 1000, the first byte of sector 2000 and the last byte of sector 2001. The
    // extremes catch rounding errors at sector borders, and the two neighbours must be joined into
    // one range, which leaves two errors for three changes.
    changeByte(disc, 1000 * 2048 + 17);
    changeByte(disc, 2000 * 2048);
    changeByte(disc, 2001 * 2048 + 2047);
    Outcome run = verify({image, disc});
    EXPECT_NE(run.status, 0);
    std::vector<std::string> errors = run.starting("error:");
    ASSERT_EQ(errors.size(), 2u) << run.text();
    EXPECT_EQ(errors[0], "error: sector 1000 differs");
    EXPECT_EQ(errors[1], "error: sectors 2000-2001 differ");
    // The program's last line is what the server shows when verification fails.
    EXPECT_EQ(run.lastLine().rfind("error:", 0), std::string::npos) << run.lastLine();
}

TEST_F(ImageVerify, ShortDiscIsAnError) {
    // Takes away 20480 bytes, exactly ten sectors of 2048, and the missing end must be one error,
    // not ten.
    ASSERT_EQ(truncate(disc.c_str(), fileSize(image) - 10 * 2048), 0);
    Outcome run = verify({image, disc});
    EXPECT_NE(run.status, 0);
    std::vector<std::string> errors = run.starting("error:");
    ASSERT_EQ(errors.size(), 1u) << run.text();
    EXPECT_NE(errors[0].find("10 sectors short"), std::string::npos) << errors[0];
}

TEST(NoMedium, EmptyOrMissingDeviceSaysSo) {
    TempDir dir("qvbverify");
    dir.write("src/file", "x");
    writeFile(dir.file("empty"), "");
    // Four runs in all: an empty file and a path that does not exist, each used for a tree
    // comparison and for reading a header.
    for (const std::string& device : {dir.file("empty"), dir.file("missing")}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{dir.file("src"), device},
              std::vector<std::string>{"-readISOHeader", "0", device}}) {
            Outcome run = verify(args);
            EXPECT_NE(run.status, 0) << device;
            EXPECT_NE(run.lastLine().find("No medium found"), std::string::npos) << run.text();
        }
    }
}

// The missing file is the source here while the disc is good, so the message about the medium
// would mislead the user.
TEST(NoMedium, MissingSourceIsNotAnEmptyDrive) {
    TempDir dir("qvbverify");
    dir.write("src/file", "x");
    makeImage({"-R"}, dir.file("src"), dir.file("disc"));
    Outcome run = verify({dir.file("no such image.iso"), dir.file("disc")});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.text().find("No medium found"), std::string::npos) << run.text();
}

TEST(ReadISOHeader, PrintsThePreparer) {
    TempDir dir("qvbverify");
    dir.write("src/file", "x");
    makeImage({"-R", "-p", "some preparer"}, dir.file("src"), dir.file("disc"));
    Outcome run = verify({"-readISOHeader", "0", dir.file("disc")});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.starting("preparer ID = "),
              std::vector<std::string>{"preparer ID = some preparer"});

    // No session starts there.
    run = verify({"-readISOHeader", "5", dir.file("disc")});
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.starting("preparer ID = ").empty()) << run.text();
}

// A disc with two sessions, laid out as a CD-R holds them: the second session starts
// after the lead-out and lead-in of the first, and its image was made against the first.
class MultiSession : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("one/first.txt", "first session\n");
        dir.write("one/shared/old.bin", pseudoRandom(300000, 1));
        dir.write("two/second.txt", "second session\n");
        dir.write("two/more/new.bin", pseudoRandom(1500000, 2));
        disc = dir.file("disc");
        makeImage({"-R", "-J", "-p", "first preparer"}, dir.file("one"), dir.file("s1.iso"));
        writeAt(disc, dir.file("s1.iso"), 0);
        // The first image's length in sectors plus the 11400 between the sessions. An image of 400
        // sectors would put the second one at sector 11800, byte 24166400 of the disc file.
        next = fileSize(dir.file("s1.iso")) / 2048 + 11400;
        // The first session must already be on the disc file, because -M reads its directories
        // from there to merge them. -C gives the start of the old session and of the new one, so
        // the new image's addresses count from the start of the disc and it is readable only at
        // that sector.
        makeImage(
            {"-R", "-J", "-p", "second preparer", "-C", "0," + std::to_string(next), "-M", disc},
            dir.file("two"), dir.file("s2.iso"));
        writeAt(disc, dir.file("s2.iso"), next);
    }

    TempDir dir{"qvbverify"};
    std::string disc;
    off_t next = 0;
};

TEST_F(MultiSession, HeaderOfEachSession) {
    EXPECT_EQ(verify({"-readISOHeader", std::to_string(next), disc}).starting("preparer ID = "),
              std::vector<std::string>{"preparer ID = second preparer"});
    EXPECT_EQ(verify({"-readISOHeader", "0", disc}).starting("preparer ID = "),
              std::vector<std::string>{"preparer ID = first preparer"});
}

TEST_F(MultiSession, TreesAreComparedWithTheLastSession) {
    // The last session's tree holds both sessions' files.
    for (const char* source : {"two", "one"}) {
        Outcome run = verify({dir.file(source), disc});
        EXPECT_EQ(run.status, 0) << source << "\n" << run.text();
    }
    // The last byte of a file of 1500000, so the comparison has to reach the very end.
    changeByte(dir.file("two/more/new.bin"), 1499999);
    Outcome run = verify({dir.file("two"), disc});
    std::vector<std::string> errors = run.starting("error:");
    ASSERT_EQ(errors.size(), 1u) << run.text();
    EXPECT_NE(errors[0].find("more/new.bin"), std::string::npos) << errors[0];
}

TEST_F(MultiSession, ImageIsComparedWhereItWasWritten) {
    Outcome run = verify({dir.file("s2.iso"), disc});
    EXPECT_EQ(run.status, 0) << run.text();
    // Sector 20 of the second image. The expected message counts from the start of the disc, so it
    // names next + 20 and not 20.
    changeByte(disc, (next + 20) * 2048);
    run = verify({dir.file("s2.iso"), disc});
    EXPECT_EQ(run.starting("error:"),
              std::vector<std::string>{"error: sector " + std::to_string(next + 20) + " differs"});
}

// A plain function pointer takes no arguments, so the directory reaches the request through the
// variable cancelDir.
struct CancelWay {
    const char* label;
    // Runs in the child before exec, so that the request is there when the program starts.
    void (*request)();
};

void PrintTo(const CancelWay& way, std::ostream* out) {
    *out << way.label;
}

class Cancel : public ::testing::TestWithParam<CancelWay> {};

// The server's cancel directory as the child sees it (QVBcancelDir).
std::string cancelDir;

TEST_P(Cancel, StopsAndRemovesTheMarker) {
    TempDir dir("qvbverify");
    dir.write("src/big", pseudoRandom(3 * 1024 * 1024, 3));
    makeImage({"-R"}, dir.file("src"), dir.file("disc"));
    // Must be set before verify() forks, as the child works on its copy of the variable.
    cancelDir = dir.file("cancel");
    ASSERT_EQ(mkdir(cancelDir.c_str(), 0700), 0);
    Outcome run = verify({dir.file("src"), dir.file("disc")}, GetParam().request);
    // Proves removal for the marker file; for the signal no marker was made, so it holds anyway.
    EXPECT_FALSE(fileExists(cancelDir + "/QVBcancel-" + std::to_string(run.pid)));
    EXPECT_NE(run.status, 0);
    // Death by the pending SIGTERM would give 1015. A smaller status means the program noticed the
    // request and ended by itself.
    EXPECT_LT(run.status, 1000) << "killed instead of stopping: " << run.text();
    EXPECT_EQ(run.lastLine(), "cancelled") << run.text();
    EXPECT_TRUE(run.starting("error:").empty()) << run.text();
}

void createMarker() {
    setenv("QVBcancelDir", cancelDir.c_str(), 1);
    // The process id survives exec, so the name made here is the one belonging to the program
    // about to start.
    std::string marker = cancelDir + "/QVBcancel-" + std::to_string(getpid());
    close(open(marker.c_str(), O_WRONLY | O_CREAT, 0600));
}

// Blocked and pending across exec: the program must take SIGTERM as a stop request.
void pendingTerminate() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    // The signal must be blocked before it is raised, or it would end the child at once. Both the
    // mask and the pending signal are kept across exec.
    sigprocmask(SIG_BLOCK, &set, nullptr);
    raise(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Ways, Cancel,
                         ::testing::Values(CancelWay{"MarkerFile", createMarker},
                                           CancelWay{"Sigterm", pendingTerminate}),
                         [](const ::testing::TestParamInfo<CancelWay>& info) {
                             return info.param.label;
                         });

// A marker counts only in a directory of the user who runs the program that nobody else
// may write to: in /tmp, or in a directory open to others, anybody could stop a run.
TEST(Cancel, MarkerOutsideATrustedDirectoryIsIgnored) {
    TempDir dir("qvbverify");
    dir.write("src/big", pseudoRandom(1024 * 1024, 4));
    makeImage({"-R"}, dir.file("src"), dir.file("disc"));
    for (const char* place : {"open", "tmp"}) {
        cancelDir = std::string(place) == "tmp" ? "/tmp" : dir.file("open");
        mkdir(dir.file("open").c_str(), 0777);
        // The umask applies to mkdir, so 0777 may come out as 0755; chmod sets the mode in full.
        // On the second pass mkdir finds the directory there and its failure does not matter.
        chmod(dir.file("open").c_str(), 0777);
        Outcome run = verify({dir.file("src"), dir.file("disc")}, createMarker);
        // An ignored marker is left behind, and the one in /tmp lies outside the temporary
        // directory, so the test removes it itself.
        unlink((cancelDir + "/QVBcancel-" + std::to_string(run.pid)).c_str());
        EXPECT_EQ(run.status, 0) << place << ": " << run.text();
        EXPECT_NE(run.lastLine(), "cancelled") << place;
    }
}

} // namespace
