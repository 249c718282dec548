// The readcd personality: streams sectors of the medium to a file or standard output;
// every message goes to standard error so that "f=-" carries only data.
#include "Drive.h"
#include "DriveOps.h"
#include "Scsi.h"
#include "Tools.h"
#include "Util.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const tool = "readcd";
// Upper limit of sectors per pass of the copy loop; it also sets the buffer size.
constexpr long long chunkSectors = 32;

// Messages of readcd go to standard error; the trace class prints to standard
// output, so failures are written here in the same form.
void readError(long long lba, long long count) {
    err("%s: Input/output error. read_g1: scsi sendcmd: no error\n", tool);
    // The address goes out as four bytes and the count as two, high byte first: sector 0x12345
    // with 32 sectors prints 28 00 00 01 23 45 00 00 20 00.
    err("CDB:  28 00 %02llX %02llX %02llX %02llX 00 %02llX %02llX 00\n", lba >> 24 & 0xFF,
        lba >> 16 & 0xFF, lba >> 8 & 0xFF, lba & 0xFF, count >> 8 & 0xFF, count & 0xFF);
    err("status: 0x2 (CHECK CONDITION)\n");
    // These bytes are fixed text: 05 is the sense key and 21 00 the code and qualifier, which must
    // stay in step with the `lbaOutOfRange` values printed below.
    err("Sense Bytes: 70 00 05 00 00 00 00 0A 00 00 00 00 21 00 00 00\n");
    err("Sense Key: 0x5 Illegal Request, Segment 0\n");
    err("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", sense::lbaOutOfRange.code,
        sense::lbaOutOfRange.qualifier, sense::lbaOutOfRange.text);
    err("Sense flags: Blk 0 (not valid) \n");
    err("cmd finished after 0.000s timeout 40s\n");
    err("%s: Read error on sector %lld not corrected, total 1 errors.\n", tool, lba);
}

} // namespace

// Checks the options, finds the drive, loads its state, then copies the sectors chunk by chunk.
// Returns 0 on success and 255 on any failure. If an option is repeated, the last one counts.
int readcdMain(const std::vector<std::string>& args) {
    std::string dev;
    std::string file;
    long long first = 0;
    // A negative end means no range was given; it becomes the end of the written data once the
    // medium is loaded.
    long long end = -1;
    long long speed = 0;
    for (const std::string& a : args) {
        if (startsWith(a, "dev="))
            dev = a.substr(4);
        else if (startsWith(a, "f="))
            file = a.substr(2);
        else if (startsWith(a, "speed=")) {
            if (!parseNumber(a.substr(6), speed)) {
                err("%s: Bad speed '%s'.\n", tool, a.c_str());
                return 255;
            }
        } else if (startsWith(a, "sectors=")) {
            std::vector<std::string> range = split(a.substr(8), '-');
            // The end is exclusive, so "sectors=0-32" copies 32 sectors and "sectors=5-5" is valid
            // but copies none.
            if (range.size() != 2 || !parseNumber(range[0], first) || !parseNumber(range[1], end) ||
                first < 0 || end < first) {
                err("%s: Bad sector range '%s'.\n", tool, a.c_str());
                return 255;
            }
        } else if (a == "-v" || a == "-V" || a == "-noerror" || a == "-nocorr" ||
                   startsWith(a, "retries=") || startsWith(a, "timeout=") || startsWith(a, "ts=")) {
            continue;
        } else if (a == "-version") {
            err("readcd 2.01 (x86_64-pc-linux-gnu) qvbsim drive emulator\n");
            return 0;
        } else {
            err("%s: Bad Option: %s.\n", tool, a.c_str());
            err("Usage:\treadcd [options]\n");
            return 255;
        }
    }
    Drive drive;
    if (dev.empty() || !locateDrive(dev, drive)) {
        err("%s: No such file or directory. Cannot open '%s'. Cannot open SCSI driver.\n", tool,
            dev.c_str());
        return 255;
    }
    if (file.empty()) {
        err("%s: No output file given (use f=name).\n", tool);
        return 255;
    }
    MediumState s = driveops::loadForData(drive);
    if (!s.hasMedium()) {
        err("%s: No disk / Wrong disk!\n", tool);
        return 255;
    }
    // This is the end of the recorded tracks, not the size of the blank medium, and it is the
    // limit beyond which reads fail.
    long long capacity = s.dataEnd();
    if (end < 0)
        end = capacity;
    err("Read  speed:  7056 kB/s (CD  40x, DVD  5x).\n");
    err("Write speed:  7056 kB/s (CD  40x, DVD  5x).\n");
    // A sector is 2 kB, so 1000 blocks print as 2000 kBytes, 1 MBytes in units of 1024 and 2 prMB
    // in millions of bytes.
    err("Capacity: %lld Blocks = %lld kBytes = %lld MBytes = %lld prMB\n", capacity, capacity * 2,
        capacity * 2 / 1024, capacity * sectorBytes / 1000000);
    err("Sectorsize: 2048 Bytes\n");
    err("Copy from SCSI (%d,%d,%d) disk to file '%s'\n", drive.bus(), drive.target(), drive.lun(),
        file.c_str());
    err("end:  %8lld\n", end);

    int source = open(drive.disc().c_str(), O_RDONLY | O_CLOEXEC);
    // Standard output is used directly as descriptor 1, which is why the close at the end leaves
    // it alone.
    int target =
        file == "-" ? 1 : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (source < 0 || target < 0) {
        err("%s: %s. Cannot open '%s'.\n", tool, strerror(errno),
            source < 0 ? drive.disc().c_str() : file.c_str());
        if (source >= 0)
            close(source);
        return 255;
    }
    // Without a speed, or with one of zero or less, the rate is multiplied by 8.
    Throttle throttle(rateFromEnvironment() * (speed > 0 ? speed : 8));
    std::vector<char> buffer(static_cast<size_t>(chunkSectors * sectorBytes));
    double start = now();
    long long lba = first;
    int result = 0;
    while (lba < end) {
        long long count = std::min(chunkSectors, end - lba);
        // With 100 written sectors and the range 90-130, the first pass is cut to 10 sectors and
        // delivered; the second starts at 100, finds nothing left and reports an error for the 30
        // still wanted.
        if (lba + count > capacity) {
            // Sectors up to the end of the written area still arrive before the error.
            count = capacity - lba;
            if (count <= 0) {
                readError(lba, std::min(chunkSectors, end - lba));
                result = 255;
                break;
            }
        }
        size_t bytes = static_cast<size_t>(count * sectorBytes);
        ssize_t n = pread(source, buffer.data(), bytes, static_cast<off_t>(lba * sectorBytes));
        // Unwritten gaps between sessions and sparse parts read as zeros.
        size_t have = n > 0 ? static_cast<size_t>(n) : 0;
        // The buffer is reused, so without this a short read would pass on bytes of the previous
        // chunk. A failed read is treated as zero bytes and gives a chunk of zeros.
        std::fill(buffer.begin() + static_cast<long>(have),
                  buffer.begin() + static_cast<long>(bytes), 0);
        if (!writeAll(target, buffer.data(), bytes)) {
            err("%s: %s. Cannot write '%s'.\n", tool, strerror(errno), file.c_str());
            result = 255;
            break;
        }
        throttle.account(static_cast<long long>(bytes));
        // Advances only after the whole chunk is written, so `lba - first` below counts delivered
        // sectors even after an error.
        lba += count;
        // The carriage return lets each progress line overwrite the last; the newline after the
        // loop keeps the final one.
        err("addr: %8lld cnt: %lld\r", lba, count);
    }
    err("\n");
    close(source);
    if (target != 1)
        close(target);
    double seconds = now() - start;
    double kb = static_cast<double>(lba - first) * 2.0;
    err("Time total: %.3fsec\n", seconds);
    // The totals are printed after a failed copy too, and a run too short to measure shows the
    // amount itself as the rate instead of dividing by zero.
    err("Read %.2f kB at %.1f kB/sec.\n", kb, seconds > 0 ? kb / seconds : kb);
    return result;
}
