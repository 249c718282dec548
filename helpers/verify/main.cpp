// QVBverify: checks a written disc against its source for the server, and reads the
// preparer field of a session so that the server can recognise protected discs.
//
//   QVBverify [maxSpeed=N] SOURCE DEVICE
//       SOURCE is a directory (its files are compared with the ISO 9660 tree of the
//       disc's last session), an image file (compared sector by sector where it was
//       written) or a device (a master disc compared with its copy).
//   QVBverify -readISOHeader START DEVICE
//       prints "preparer ID = " and the preparer of the session starting at START
//       (a negative START means "the last session").
//
// Exit status: 0 everything matched, 1 differences, 2 trouble, 3 no medium, 4 cancelled.

#include "CancelWatch.h"
#include "Comparer.h"
#include "IsoVolume.h"
#include "Privileges.h"
#include "SectorDevice.h"
#include "SessionLocator.h"
#include "VerifyError.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

enum ExitStatus { matched = 0, different = 1, trouble = 2, noMedium = 3, cancelled = 4 };

void usage() {
    fprintf(stderr, "usage: QVBverify [maxSpeed=N] SOURCE DEVICE\n"
                    "       QVBverify -readISOHeader START DEVICE\n");
}

bool parseNumber(const char* text, long& value) {
    errno = 0;
    char* end = nullptr;
    value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

std::unique_ptr<SectorDevice> openDevice(const std::string& path, bool drive) {
    int fd = Privileges::openForReading(path, drive);
    return std::make_unique<SectorDevice>(fd, path);
}

int readHeader(long start, const std::string& path) {
    std::unique_ptr<SectorDevice> disc = openDevice(path, true);
    Privileges::drop();
    uint32_t session =
        start >= 0 ? static_cast<uint32_t>(start) : SessionLocator(*disc).lastSessionStart();
    std::vector<unsigned char> sector(SectorDevice::sectorSize);
    // The primary descriptor comes first, but a boot record may sit in front of it.
    for (uint32_t lba = session + 16; lba < session + 16 + 64; lba++) {
        CancelWatch::check();
        if (disc->read(lba, 1, sector.data()) != 1 || memcmp(sector.data() + 1, "CD001", 5) != 0 ||
            sector[0] == 255)
            break;
        if (IsoVolume::isPrimaryDescriptor(sector.data())) {
            printf("preparer ID = %s\n", IsoVolume::preparerOf(sector.data()).c_str());
            return matched;
        }
    }
    printf("no ISO 9660 volume descriptor at sector %u\n", session + 16);
    return trouble;
}

int compare(int speed, const std::string& source, const std::string& device) {
    // The disc is opened first: without one there is nothing to compare, whatever the
    // source is.
    std::unique_ptr<SectorDevice> disc = openDevice(device, true);
    disc->limitSpeed(speed);
    // With the caller's rights: what the source is decides nothing about what root opens.
    struct stat st;
    bool tree = stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::unique_ptr<SectorDevice> from;
    if (!tree) {
        bool master =
            stat(source.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
        from = openDevice(source, master);
        from->limitSpeed(speed);
    }
    Privileges::drop();

    Comparer comparer;
    if (tree)
        comparer.compareTree(source, *disc);
    else if (from->isDrive())
        comparer.compareDevices(*from, *disc);
    else
        comparer.compareImage(*from, *disc);

    if (comparer.differences() > 0) {
        printf("verification failed: %u differences\n", comparer.differences());
        return different;
    }
    printf("verification successful: %llu MB compared\n",
           static_cast<unsigned long long>(comparer.megabytesCompared()));
    return matched;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Privileges::lower();
    } catch (const VerifyError& e) {
        printf("%s\n", e.what());
        return trouble;
    }
    // The server reads our lines as they come.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    CancelWatch::install();

    std::vector<std::string> args(argv + 1, argv + argc);
    int status = trouble;
    try {
        if (!args.empty() && args[0] == "-readISOHeader") {
            long start = 0;
            if (args.size() != 3 || !parseNumber(args[1].c_str(), start)) {
                usage();
                return trouble;
            }
            status = readHeader(start, args[2]);
        } else {
            long speed = 0;
            if (!args.empty() && args[0].rfind("maxSpeed=", 0) == 0) {
                if (!parseNumber(args[0].c_str() + 9, speed)) {
                    usage();
                    return trouble;
                }
                args.erase(args.begin());
            }
            if (args.size() != 2) {
                usage();
                return trouble;
            }
            status = compare(static_cast<int>(speed), args[0], args[1]);
        }
    } catch (const NoMediumError& e) {
        printf("%s\n", e.what());
        status = noMedium;
    } catch (const CancelledError& e) {
        printf("%s\n", e.what());
        status = cancelled;
    } catch (const VerifyError& e) {
        printf("%s\n", e.what());
        status = trouble;
    } catch (const std::exception& e) {
        printf("%s\n", e.what());
        status = trouble;
    }
    if (CancelWatch::requested())
        CancelWatch::removeMarker();
    return status;
}
