/*
 * Compares a disc with what it was made from: a directory tree file by file, or an image or
 * another disc sector by sector. For a tree it finds the last session, opens the volume there and
 * walks the source, pairing names directory by directory; the other two ways only work out start
 * and length and share one sector loop. Differences are printed and counted and the run goes on,
 * while an empty drive or a cancel request leaves by exception. Both ways use the object's two
 * buffers, so one object can do only one comparison at a time.
 */
#include "Comparer.h"

#include "CancelWatch.h"
#include "IsoVolume.h"
#include "NameMatcher.h"
#include "Progress.h"
#include "SessionLocator.h"
#include "VerifyError.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t sectorSize = SectorDevice::sectorSize;
// One piece of work between two looks at the cancel request.
constexpr size_t chunkSectors = 512;
// A disc that differs everywhere needs no thousand lines to say so.
constexpr unsigned maxSectorLines = 100;

// A source that vanishes or cannot be read is reported, a broken disc is reported, but an
// empty drive and a cancel request end the whole run.
void rethrowIfFatal() {
    // Call it only inside a catch block: the bare throw raises the exception being handled again
    // to learn its real type, and without one the program would terminate. If it returns, the
    // caller still handles its own exception.
    try {
        throw;
    } catch (const NoMediumError&) {
        throw;
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
    }
}

std::vector<SourceEntry> listSource(const std::string& path) {
    std::vector<SourceEntry> entries;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        throw VerifyError(std::string("cannot read the directory: ") + strerror(errno));
    while (struct dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        // Dangling links and special files are left out of images, so there is nothing
        // to compare them with.
        if (stat((path + "/" + name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            entries.push_back({name, true, 0});
        else if (S_ISREG(st.st_mode))
            entries.push_back({name, false, static_cast<uint64_t>(st.st_size)});
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes the lines of a report come out the same way each
    // time.
    std::sort(entries.begin(), entries.end(),
              [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });
    return entries;
}

std::string join(const std::string& relative, const std::string& name) {
    // The top directory has an empty relative name, so its entries get no leading slash: "" and
    // "a" give "a", "a" and "b" give "a/b".
    return relative.empty() ? name : relative + "/" + name;
}

// Returns less than length only at the end of the file, which lets the caller tell a source that
// is too short from a slow one.
size_t readFully(int fd, unsigned char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        // SIGTERM interrupts a read; it is repeated here, and the request is noticed at the next
        // check between pieces.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw VerifyError(std::string("cannot read: ") + strerror(errno));
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

} // namespace

void Comparer::difference(const std::string& text) {
    printf("error: %s\n", text.c_str());
    // Lets whoever reads the output see the line while a long comparison is still running.
    fflush(stdout);
    errorLines++;
}

uint64_t Comparer::treeSize(const std::string& path) {
    uint64_t total = 0;
    struct stat st;
    // stat follows links, so a link to a parent directory would recurse without end. Device and
    // inode identify a directory already open on the way down, and such a one counts as 0.
    if (stat(path.c_str(), &st) != 0 || !openDirectories.insert({st.st_dev, st.st_ino}).second)
        return 0;
    try {
        for (const SourceEntry& e : listSource(path))
            total += e.directory ? treeSize(path + "/" + e.name) : e.size;
    } catch (const VerifyError&) {
        // Reported when the comparison gets there.
    }
    // Taken out again on the way up: the set holds just the current path, so a directory reached
    // by two separate links is counted twice, as the comparison visits it twice. It must be empty
    // again before the comparison uses the same set.
    openDirectories.erase({st.st_dev, st.st_ino});
    return total;
}

void Comparer::compareTree(const std::string& sourceDir, SectorDevice& disc) {
    uint32_t start = SessionLocator(disc).lastSessionStart();
    IsoVolume volume(disc, start);
    // The whole tree is measured before the first file is compared, because progress needs its
    // total at the start.
    Progress progress(treeSize(sourceDir));
    compareDirectory(volume, disc, sourceDir, "", volume.root(), progress);
    progress.finish();
}

// Uses path to reach the source and relative to name things in the report. The walk follows the
// source entries, so one that exists only on the disc produces no line.
void Comparer::compareDirectory(IsoVolume& volume, SectorDevice& disc, const std::string& path,
                                const std::string& relative, const IsoEntry& directory,
                                Progress& progress) {
    CancelWatch::check();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !openDirectories.insert({st.st_dev, st.st_ino}).second)
        return;
    std::vector<SourceEntry> source;
    std::vector<IsoEntry> onDisc;
    try {
        source = listSource(path);
        onDisc = volume.list(directory);
    } catch (const VerifyError& e) {
        // Must come before the report, or an empty drive would end up as one more difference and
        // the walk would go on.
        rethrowIfFatal();
        difference((relative.empty() ? path : relative) + ": " + e.what());
        openDirectories.erase({st.st_dev, st.st_ino});
        return;
    }
    // Holds one index into onDisc for each source entry, negative where the disc has no
    // counterpart.
    std::vector<int> found = NameMatcher(volume.naming()).match(source, onDisc);
    for (size_t i = 0; i < source.size(); i++) {
        const SourceEntry& s = source[i];
        std::string name = join(relative, s.name);
        if (found[i] < 0) {
            difference(name + ": not found on disc");
            continue;
        }
        const IsoEntry& d = onDisc[static_cast<size_t>(found[i])];
        if (s.directory && !d.directory)
            difference(name + ": not a directory on disc");
        else if (!s.directory && d.directory)
            difference(name + ": a directory on disc");
        else if (s.directory)
            compareDirectory(volume, disc, path + "/" + s.name, name, d, progress);
        else
            compareFile(disc, path + "/" + s.name, name, d, progress);
    }
    openDirectories.erase({st.st_dev, st.st_ino});
}

bool Comparer::limitedSize(const IsoEntry& entry, uint64_t sourceSize) {
    // Example: a source of 5368709120 bytes (5 GiB) leaves 1073741824 in the low 32 bits. If the
    // disc gives just that size in a single extent, it is taken as the cut-off form of the true
    // size.
    return entry.extents.size() == 1 && sourceSize > UINT32_MAX &&
           (sourceSize & UINT32_MAX) == entry.size;
}

std::vector<IsoExtent> Comparer::wholeRun(uint32_t lba, uint64_t size) {
    // Extents as an ISO 9660 level 3 tool would cut the run: whole sectors below 4 GiB.
    constexpr uint32_t largest = UINT32_MAX / sectorSize * sectorSize;
    std::vector<IsoExtent> run;
    // Kept in 64 bits so that the addition cannot wrap around; the loop stops once the address no
    // longer fits an extent.
    uint64_t at = lba;
    while (size > 0 && at <= UINT32_MAX) {
        // With sectors of 2048 bytes the largest piece is 4294965248 bytes. 5 GiB from sector 1000
        // thus become that piece and one of 1073743872 bytes at sector 2098151. Only the last
        // piece may end inside a sector.
        uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(size, largest));
        run.push_back({static_cast<uint32_t>(at), length});
        at += length / sectorSize;
        size -= length;
    }
    return run;
}

void Comparer::compareFile(SectorDevice& disc, const std::string& path, const std::string& relative,
                           const IsoEntry& entry, Progress& progress) {
    CancelWatch::check();
    struct stat st;
    // A source that cannot be examined counts as empty, so it shows up as a size difference unless
    // the entry on disc is empty too.
    uint64_t sourceSize = stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::vector<IsoExtent> extents = entry.extents;
    if (entry.size != sourceSize && limitedSize(entry, sourceSize)) {
        // An image tool that writes a file of 4 GiB or more in one run but can only give
        // its size modulo 4 GiB in ISO 9660 (its UDF entry has the true one): the run
        // is read for the source's size and compared as a whole.
        extents = wholeRun(entry.extents.front().lba, sourceSize);
    } else if (entry.size != sourceSize) {
        difference(relative + ": size " + std::to_string(entry.size) + " on disc, " +
                   std::to_string(sourceSize) + " in source");
        // The total was built from source sizes, so a file that is skipped still has to be counted
        // in full.
        progress.advance(sourceSize);
        return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        difference(relative + ": cannot open: " + strerror(errno));
        progress.advance(sourceSize);
        return;
    }
    discBuffer.resize(chunkSectors * sectorSize);
    sourceBuffer.resize(chunkSectors * sectorSize);
    uint64_t offset = 0;
    try {
        for (const IsoExtent& extent : extents) {
            uint64_t lba = extent.lba;
            uint64_t remaining = extent.length;
            while (remaining > 0) {
                CancelWatch::check();
                // Rounds up to whole sectors, as the disc can be read in no smaller unit. With
                // 2048-byte sectors, 5000 remaining bytes take 3 sectors, but only 5000 bytes are
                // compared; the padding behind them is ignored.
                size_t sectors = static_cast<size_t>(
                    std::min<uint64_t>(chunkSectors, (remaining + sectorSize - 1) / sectorSize));
                size_t bytes =
                    static_cast<size_t>(std::min<uint64_t>(remaining, sectors * sectorSize));
                if (disc.read(lba, sectors, discBuffer.data()) != sectors)
                    throw VerifyError("goes beyond the end of the disc");
                if (readFully(fd, sourceBuffer.data(), bytes) != bytes)
                    throw VerifyError("shorter in source than on disc");
                if (memcmp(discBuffer.data(), sourceBuffer.data(), bytes) != 0) {
                    size_t at = 0;
                    // Needs no bound: memcmp has just found a difference within these bytes.
                    while (discBuffer[at] == sourceBuffer[at])
                        at++;
                    // Thrown rather than printed so that all failures share the cleanup below. The
                    // position counts from the start of the file across extents, and the first
                    // difference ends the comparison of this file.
                    throw VerifyError("differs at byte " + std::to_string(offset + at));
                }
                progress.advance(bytes);
                compared += bytes;
                offset += bytes;
                lba += sectors;
                remaining -= bytes;
            }
        }
    } catch (const VerifyError& e) {
        // Closed first, because the next call may leave the function.
        close(fd);
        rethrowIfFatal();
        difference(relative + ": " + e.what());
        // The pieces that matched have been counted already; only the rest is added.
        progress.advance(sourceSize - offset);
        return;
    }
    close(fd);
}

void Comparer::compareSectors(SectorDevice& source, uint64_t sourceStart, SectorDevice& disc,
                              uint64_t discStart, uint64_t count) {
    Progress progress(count * sectorSize);
    std::vector<unsigned char>& a = sourceBuffer;
    std::vector<unsigned char>& b = discBuffer;
    a.resize(chunkSectors * sectorSize);
    b.resize(chunkSectors * sectorSize);
    unsigned linesLeft = maxSectorLines;
    // A run of differing sectors is one difference.
    bool inRun = false;
    uint64_t runStart = 0;
    // Takes the first sector behind the run. If 100 to 104 differ and 105 is equal, it is called
    // with 105 and prints "sectors 100-104 differ". Without an open run it does nothing, so it can
    // be called freely. Once the lines are used up, runs are closed without being printed.
    auto endRun = [&](uint64_t end) {
        if (!inRun)
            return;
        inRun = false;
        if (linesLeft == 0)
            return;
        linesLeft--;
        if (end - runStart == 1)
            difference("sector " + std::to_string(runStart) + " differs");
        else
            difference("sectors " + std::to_string(runStart) + "-" + std::to_string(end - 1) +
                       " differ");
    };

    uint64_t done = 0;
    try {
        while (done < count) {
            CancelWatch::check();
            size_t want = static_cast<size_t>(std::min<uint64_t>(chunkSectors, count - done));
            size_t gotSource = source.read(sourceStart + done, want, a.data());
            size_t gotDisc = disc.read(discStart + done, want, b.data());
            // Only sectors that both sides delivered can be compared; a shorter read is taken as
            // the end of that side.
            size_t both = std::min(gotSource, gotDisc);
            for (size_t i = 0; i < both; i++) {
                bool same =
                    memcmp(a.data() + i * sectorSize, b.data() + i * sectorSize, sectorSize) == 0;
                uint64_t sector = discStart + done + i;
                // The state of the run outlives the piece, so a run across the border of two
                // pieces is still one line. Sectors are numbered as on the disc, not as in the
                // source.
                if (!same && !inRun) {
                    inRun = true;
                    runStart = sector;
                } else if (same) {
                    endRun(sector);
                }
            }
            done += both;
            compared += both * sectorSize;
            progress.advance(both * sectorSize);
            if (both < want) {
                // Closes the run first, so that its line stands before the one about the missing
                // sectors. If both sides end early, the disc is the one named.
                endRun(discStart + done);
                if (gotDisc < want)
                    difference(disc.path() + " ends at sector " + std::to_string(discStart + done) +
                               ", " + std::to_string(count - done) + " sectors short");
                else
                    difference(source.path() + " ends at sector " +
                               std::to_string(sourceStart + done) + ", " +
                               std::to_string(count - done) + " sectors short");
                break;
            }
        }
        endRun(discStart + done);
    } catch (const VerifyError& e) {
        rethrowIfFatal();
        // done moves on only after a piece was compared, so the run ends in front of the piece
        // that could not be read.
        endRun(discStart + done);
        difference(e.what());
    }
    if (linesLeft == 0)
        difference("more differing sectors not listed");
    progress.finish();
}

void Comparer::compareImage(SectorDevice& image, SectorDevice& disc) {
    uint64_t sectors = image.sectorCount();
    // An image made to continue a disc counts its volume from the disc's sector 0, so it
    // says itself where it belongs; any other image went to the start of the last session.
    uint64_t start = 0;
    std::vector<unsigned char> pvd(sectorSize);
    // The primary descriptor stands in sector 16. Example: an image of 1000 sectors whose volume
    // claims 5000 begins at disc sector 4000. An image without a descriptor, or one that claims no
    // more than it holds, takes the other branch.
    if (image.read(16, 1, pvd.data()) == 1 && IsoVolume::isPrimaryDescriptor(pvd.data()) &&
        IsoVolume::volumeSpaceSize(pvd.data()) > sectors)
        start = IsoVolume::volumeSpaceSize(pvd.data()) - sectors;
    else
        start = SessionLocator(disc).lastSessionStart();
    compareSectors(image, 0, disc, start, sectors);
}

void Comparer::compareDevices(SectorDevice& source, SectorDevice& disc) {
    // A copy holds the master's first track, which for a data disc ends with its file
    // system; lead-out and later sessions are not copied.
    uint64_t sectors = source.sectorCount();
    // Without a readable volume at sector 0 the full sector count of the source stays in force.
    if (std::optional<uint32_t> end = SessionLocator(source).volumeSize(0))
        sectors = *end;
    compareSectors(source, 0, disc, 0, sectors);
}
