// Image creation with mkisofs: the options of a session's image, the size and image
// file runs before writing, and the image download of "createImage".
#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Socket.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "recording/ImageFrames.h"
#include "spool/Session.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int sectorBytes = 2048;
constexpr int silenceSeconds = 120;

// Where isolinux.bin is looked for when a session brings isolinux.cfg without it:
// the documented place first, then where Debian's isolinux package puts it.
const char* const systemIsolinux[] = {"/usr/lib/syslinux/isolinux.bin",
                                      "/usr/lib/ISOLINUX/isolinux.bin"};

bool isRealDirectory(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool isLink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string cut(std::string text, size_t length) {
    if (text.size() > length)
        text.resize(length);
    return text;
}

std::string localTime(time_t t, bool seconds) {
    struct tm local;
    localtime_r(&t, &local);
    char text[64];
    if (seconds)
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    else
        snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

void log5(const std::string& text) {
    theLog.log(5, text.c_str());
}

// The options of an El Torito boot image B of the session, sized in `dir`.
void addBootImage(Process& p, const std::string& dir, const std::string& image) {
    p.addArg("-eltorito-boot");
    p.addArgString(new String(image.c_str()));
    size_t slash = image.rfind('/');
    std::string catalog = (slash == std::string::npos ? std::string("/") : image.substr(0, slash));
    p.addArg("-eltorito-catalog");
    p.addArgString(new String((catalog + "/boot.cat").c_str()));
    struct stat st;
    if (stat((dir + "/" + image).c_str(), &st) != 0) {
        p.addArg("-no-emul-boot");
        return;
    }
    // Floppy images need no option; a hard disk image is at least 10 MiB.
    long long size = static_cast<long long>(st.st_size);
    if (size == 1228800 || size == 1474560 || size == 2949120)
        return;
    p.addArg(size >= 10485760 ? "-hard-disk-boot" : "-no-emul-boot");
}

// Copies `source` to a new file `target`; the bytes written, -1 when it failed. The
// target never follows a link: the boot file must be a file of the session itself.
long long copyBootFile(const std::string& source, const std::string& target, long long& size) {
    std::string bytes;
    if (!readWholeFile(source.c_str(), bytes))
        return -1;
    size = static_cast<long long>(bytes.size());
    if (isLink(target))
        unlink(target.c_str());
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    long long written = writeAll(fd, bytes.data(), bytes.size()) ? size : 0;
    close(fd);
    return written;
}

// isolinux found in the session: isolinux/isolinux.cfg or boot/isolinux/isolinux.cfg.
// Only real directories of the session count, so that nothing outside it (a linked
// directory) is ever written or changed.
void addIsolinux(Process& p, const std::string& dir) {
    std::string d = dir + "/isolinux";
    std::string prefix;
    if (!isRealDirectory(d)) {
        d = dir + "/boot/isolinux";
        prefix = "boot/";
        if (!isRealDirectory(dir + "/boot") || !isRealDirectory(d))
            return;
    }
    std::string cfg = d + "/isolinux.cfg";
    if (!exists(cfg))
        return;
    log5("boot: " + cfg + " found");
    std::string f = d + "/isolinux.bin";
    if (!exists(f) || isLink(f)) {
        // mkisofs patches its boot information table into the file: it must be a
        // writable file, not a link to a shared one.
        std::string source = f;
        if (!isLink(f)) {
            source.clear();
            for (const char* candidate : systemIsolinux)
                if (source.empty() && exists(candidate))
                    source = candidate;
        }
        long long size = 0;
        long long written = source.empty() ? -1 : copyBootFile(source, f, size);
        if (written >= 0)
            log5("boot: " + f + " " + std::to_string(written) + " of " + std::to_string(size) +
                 " bytes");
    }
    if (!exists(f) || isLink(f))
        return;
    chmod(f.c_str(), 0644);
    if (access(f.c_str(), W_OK) != 0)
        return;
    log5("boot: " + f + " OK");
    p.addArg("-b");
    p.addArgString(new String((prefix + "isolinux/isolinux.bin").c_str()));
    p.addArg("-c");
    p.addArgString(new String((prefix + "isolinux/boot.cat").c_str()));
    p.addArgs("-no-emul-boot -boot-load-size 4 -boot-info-table");
}

// The leading decimal number of a line (blanks before it skipped); false when none.
bool leadingNumber(const char* line, long& n, const char*& after) {
    char* end = nullptr;
    errno = 0;
    n = strtol(line, &end, 10);
    if (end == line || errno != 0)
        return false;
    after = end;
    return true;
}

bool onlyBlanks(const char* text) {
    while (*text == ' ' || *text == '\t' || *text == '\r')
        text++;
    return *text == '\0';
}

// A progress line such as " 12.34% done, estimate finish ...": the number and "%".
// Other lines that begin with a number ("177 extents written (0 MB)") are no progress.
bool progressPercent(const char* line, double& percent) {
    char* end = nullptr;
    percent = strtod(line, &end);
    if (end == line)
        return false;
    while (*end == ' ')
        end++;
    return *end == '%';
}

// The error a mkisofs line reports, or "": "genisoimage: <text>" (or mkisofs), and the
// FAILURE/SORRY/FATAL messages of the library based one.
std::string mkisofsError(const char* line) {
    static const char* const prefixes[] = {"genisoimage: ", "mkisofs: "};
    for (const char* prefix : prefixes)
        if (strncmp(line, prefix, strlen(prefix)) == 0)
            return line + strlen(prefix);
    static const char* const severities[] = {" : FAILURE : ", " : SORRY : ", " : FATAL : "};
    for (const char* severity : severities)
        if (const char* at = strstr(line, severity))
            return at + strlen(severity);
    return "";
}

// A placeholder marker at the start of a sector: "///... " size, blank, name, blank,
// "*", all inside the sector. `text` receives the size and the name.
bool placeholder(const char* sector, long& size, std::string& text) {
    static const char head[] = "///... ";
    const size_t headLength = sizeof head - 1;
    if (memcmp(sector, head, headLength) != 0)
        return false;
    size_t i = headLength;
    size_t digits = i;
    while (i < sectorBytes && sector[i] >= '0' && sector[i] <= '9')
        i++;
    if (i == digits || i >= sectorBytes || sector[i] != ' ')
        return false;
    size = strtol(std::string(sector + digits, i - digits).c_str(), nullptr, 10);
    size_t nameStart = ++i;
    while (i < sectorBytes && sector[i] != ' ' && sector[i] != '\0')
        i++;
    if (i == nameStart || i + 1 >= sectorBytes || sector[i] != ' ' || sector[i + 1] != '*')
        return false;
    text.assign(sector + digits, i - digits);
    return true;
}

// Waits for output of mkisofs on the given descriptors; false when 120 s passed silently.
bool waitForOutput(struct pollfd* fds, nfds_t n) {
    for (;;) {
        int rc = poll(fds, n, silenceSeconds * 1000);
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return true; // the reads report the problem
    }
}

} // namespace

std::vector<String> Server::sessionItemPaths() {
    // Copies on worker threads use the list the session thread made for the job.
    if (Thread::currentThread() != ownerThread)
        return jobTrackPaths();
    std::vector<String> paths;
    if (session == nullptr)
        return paths;
    std::unique_ptr<String> item(session->firstItem());
    while (item != nullptr) {
        paths.emplace_back(*item);
        item.reset(session->nextItem());
    }
    return paths;
}

void Server::startMkisofs(Process& p, HeldDrive* drive) {
    WriterStatus* writer = drive != nullptr ? &drive->status() : nullptr;
    MediumInfo* medium = writer != nullptr ? &writer->medium : nullptr;
    bool cd = medium != nullptr && medium->mediumType.startsWith("CD-R");
    if (cd && !(medium->multiSessionStart >= 0 && medium->nextSession >= 0) && medium->blank != 1)
        readMultiSessionInfo(*drive);

    std::unique_ptr<String> outputLog(nextOutputLogName());
    p.setOutputLog(outputLog->cString());
    p.addArgs(theConfig.getActiveValue("mkisofsArgs").cString());

    std::vector<String> items = sessionItemPaths();
    if (items.empty())
        throw new Exception("empty session");
    std::string dir = items.front().cString();

    if (!options.bootImage.isEmpty())
        addBootImage(p, dir, options.bootImage.cString());
    else
        addIsolinux(p, dir);

    if (options.HFS)
        p.addArg("-hfs");
    if (options.Joliet)
        p.addArg("-joliet");
    p.addArg("-follow-links");
    p.addArg("-full-iso9660-filenames");
    if (options.RockRidge)
        p.addArg("-rational-rock");
    p.addArg("-verbose");
    p.addArg("-gui");
    addLargeFileArgs(p);

    if (cd && !theConfig.imageOnTheFly) {
        p.addArg("-o");
        p.addArgString(new String(drive->entry().imageFile));
    }

    std::string volume =
        options.volumeID.isEmpty() ? localTime(time(nullptr), false) : options.volumeID.cString();
    if (options.HFS)
        for (char& c : volume)
            if (c == ':')
                c = '_';
    p.addArg("-volid");
    p.addArgString(new String(cut(volume, 32).c_str()));

    String own(emptyString.append("QVBserver Pro ")->append(QVB_VERSION));
    std::unique_ptr<String> preparer(addProtectionKey(&own));
    p.addArg("-preparer");
    p.addArgString(new String(cut(preparer->cString(), 128).c_str()));

    std::string publisher = localTime(startTime, true) + ", User: " + userId.cString() +
                            ", Org: " + theConfig.organization.cString();
    p.addArg("-publisher");
    p.addArgString(new String(cut(publisher, 128).c_str()));

    if (cd && medium->nextSession > 0) {
        p.addArg("-C");
        p.addArg("%d,%d", medium->multiSessionStart.load(), medium->nextSession.load());
        if (!options.blankTOC && !options.hideContents) {
            // mkisofs reads the previous session itself: it needs the drive's device
            // file, not the bus address the recording tool is given.
            p.addArg("-M");
            p.addArgString(new String(drive->entry().rawDevice));
        }
    }

    String defaults = theConfig.getDirectory("defaultFilesDir");
    if (!defaults.isEmpty() && exists(defaults.cString()))
        p.addArgString(new String(defaults));
    p.addArg(".");
    p.logCommandLine();
    // The size run reads both outputs: some mkisofs print the size as a bare number
    // on standard output, others as a message on standard error.
    bool sizeRun = false;
    for (int i = 1; i < p.getArgCount() && !sizeRun; i++)
        sizeRun = strcmp(p.getArg(i), "-print-size") == 0;
    bool separate = !sizeRun && (writer == nullptr || (theConfig.imageOnTheFly && cd));
    p.start(dir.c_str(), separate);
}

void Server::run_mkisofs(HeldDrive& drive) {
    WriterStatus& writer = drive.status();
    MediumInfo& medium = writer.medium;
    writer.percentDone = 0;
    writer.state = writerMakingImage;
    std::vector<String> items = sessionItemPaths();
    theLog.log(2, emptyString.append("Server::run_mkisofs ")
                      ->append(items.empty() ? "" : items.front().cString()));

    Process mkisofs(getToolPath("mkisofs").cString());
    bool sizeRun = theConfig.imageOnTheFly;
    if (sizeRun)
        mkisofs.addArg("-print-size");
    startMkisofs(mkisofs, &drive);
    std::string reason;
    for (;;) {
        const char* line = nullptr;
        try {
            line = mkisofs.nextLine(silenceSeconds);
        } catch (Exception* e) {
            delete e;
            mkisofs.terminate();
            throw new Exception("mkisofs timeout");
        }
        if (line == nullptr)
            break;
        sendInfo("MKISOFS", "%s", line);
        int sectors = 0;
        if (sscanf(line, "Total extents scheduled to be written = %d", &sectors) == 1)
            medium.imageSectors = sectors;
        std::string error = mkisofsError(line);
        if (!error.empty())
            reason = error;
        long n = 0;
        const char* after = nullptr;
        if (!leadingNumber(line, n, after))
            continue;
        // The size run's answer as a bare number (xorrisofs, or genisoimage's stdout).
        if (sizeRun && onlyBlanks(after) && n > 0)
            medium.imageSectors = static_cast<int>(n);
        if (strncmp(after, " extents written", 16) == 0) {
            medium.writtenExtents = static_cast<int>(2 * n);
            theLog.logInfo("mkisofs extentsWritten = %d MB", medium.writtenExtents.load() / 1024);
        }
        if (*after == ' ')
            sendInfo("HINT", "KByte %ld", 2 * n);
        if (*after == '.') {
            double percent = atof(line);
            sendInfo("HINT", "%s %f", "percentDone", percent);
            writer.percentDone = static_cast<int>(percent);
        }
    }
    if (mkisofs.getResult() != 0) {
        // Its own last error tells the user why (a previous session it cannot read).
        if (!reason.empty())
            throw new Exception("can't make CD-image: %s", reason.c_str());
        throw new Exception("can't make CD-image");
    }
}

bool Server::sendImageFrames(const std::string& frames) {
    if (frames.empty())
        return true;
    std::lock_guard<std::mutex> guard(outputLock);
    if (offline || socket == nullptr)
        return true;
    return socket->write(frames.data(), static_cast<int>(frames.size())) ==
           static_cast<int>(frames.size());
}

void Server::createISOImage() {
    std::vector<String> items = sessionItemPaths();
    theLog.log(2, emptyString.append("Server::createISOImage() ")
                      ->append(items.empty() ? "" : items.front().cString()));
    sendInfo("HINT", "writer reserved");
    sendInfo("HINT", "CD detected");
    sendInfo("HINT", "making image");

    Process mkisofs(getToolPath("mkisofs").cString());
    startMkisofs(mkisofs, nullptr);

    ImageFrames frames([this](const std::string& piece) { return sendImageFrames(piece); });
    // A larger pipe and buffer: fewer wake-ups per megabyte of image.
    fcntl(mkisofs.stdoutReadFd(), F_SETPIPE_SZ, 1024 * 1024);
    std::vector<char> input(1024 * 1024);
    size_t filled = 0;
    long long skip = 0;

    bool messagesOpen = mkisofs.stderrReadFd() >= 0;
    for (;;) {
        struct pollfd fds[2] = {{mkisofs.stdoutReadFd(), POLLIN, 0},
                                {messagesOpen ? mkisofs.stderrReadFd() : -1, POLLIN, 0}};
        if (!waitForOutput(fds, 2)) {
            mkisofs.terminate();
            throw new Exception("mkisofs timeout");
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            messagesOpen = mkisofs.fillLineBuffer();
            while (mkisofs.hasBufferedLine()) {
                const char* line = mkisofs.nextLine(0);
                if (line == nullptr)
                    break;
                sendInfo("MKISOFS", "%s", line);
                double percent = 0;
                if (progressPercent(line, percent))
                    sendInfo("HINT", "%s %f", "percentDone", percent);
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        ssize_t got = mkisofs.readStdout(input.data() + filled, input.size() - filled);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got <= 0) {
            frames.flush();
            theLog.log(
                3, emptyString.append("sectors = ")->append(static_cast<int>(frames.sectors())));
            // A tool that failed half way leaves a short image: that is no success.
            if (mkisofs.getResult() != 0)
                throw new Exception("can't make CD-image");
            theLog.log(3, "image complete");
            sendOK("%s", "cdrecord success");
            return;
        }
        filled += static_cast<size_t>(got);
        size_t used = 0;
        while (filled - used >= sectorBytes) {
            const char* sector = input.data() + used;
            used += sectorBytes;
            long size = 0;
            std::string text;
            if (skip == 0 && placeholder(sector, size, text)) {
                frames.flush();
                sendNumbered(702, new String(text.c_str()), 10);
                skip = (size - 1) / sectorBytes;
                frames.skip();
            } else if (skip > 0) {
                skip--;
                frames.skip();
            } else {
                frames.send(sector);
            }
        }
        memmove(input.data(), input.data() + used, filled - used);
        filled -= used;
    }
}

void Server::cmdCreateImage(CommandLine&) {
    try {
        createISOImage();
    } catch (Exception*) {
        closeSession();
        throw;
    }
    closeSession();
}
