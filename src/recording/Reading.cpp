// Reading a data disc into the session: readcd streams the sectors into the
// session's current track ("readImage").
#include "config/Config.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "recording/PercentText.h"
#include "recording/TrackWriter.h"
#include "spool/Session.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"
#include "writers/WriterTicket.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int sectorSize = 2048;
constexpr int probeSectors = 32;
// The pipe readcd writes the sectors to: with the default 64 KiB every piece costs
// both sides a wake-up. It is read in pieces of up to 1 MiB while the track writer's
// thread appends the piece before (a splice into the track would hold the pipe while
// the file system takes the bytes, and readcd would wait meanwhile).
constexpr int pipeBytes = 1 << 20;
constexpr int readTimeoutSeconds = 120;
// What the probe returns for a volume descriptor with a size of nothing or beyond
// any disc (block size 0, a volume space of 0xFFFFFFFF blocks).
constexpr int unusableVolumeSize = -1;

// The track file, closed when the read ends however it ends.
struct TrackFile {
    int fd = -1;
    ~TrackFile() {
        if (fd >= 0)
            close(fd);
    }
};

unsigned int littleEndian(const unsigned char* p, int bytes) {
    unsigned int value = 0;
    for (int i = bytes - 1; i >= 0; i--)
        value = value << 8 | p[i];
    return value;
}

// The primary volume descriptor of an ISO 9660 file system: type 1, "CD001".
bool isPrimaryVolumeDescriptor(const unsigned char* sector) {
    return sector[0] == 1 && memcmp(sector + 1, "CD001", 5) == 0;
}

} // namespace

int Server::run_readcd(HeldDrive& held, int first, int count) {
    // Also in simulation mode: the emulator's readcd reads the emulated disc, and a
    // read that reads nothing would be taken for a disc without a volume.
    const WriterEntry& drive = held.entry();
    theLog.log(2, emptyString.append("Server::run_readcd(")
                      ->append(first)
                      ->append(", ")
                      ->append(count)
                      ->append(")"));
    int end = count > 0 ? first + count : first + probeSectors;

    TrackFile track;
    if (count > 0) {
        if (session == nullptr || session->getCurrentItem().isEmpty())
            throw new Exception("cannot store track");
        // O_NOFOLLOW: nothing below the session directory is reached through a link.
        track.fd = open(session->getCurrentItem().cString(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (track.fd < 0)
            throw new Exception("cannot store track");
    }

    Process readcd(getToolPath("readcd").cString());
    readcd.addArgString(emptyString.append("dev=")->append(&drive.dev));
    std::string speedItem = std::string(drive.identity.cString()) + ".CD";
    readcd.addArg("speed=%d", theConfig.getActiveInt(speedItem.c_str()));
    readcd.addArg("sectors=0-%d", end);
    readcd.addArg("f=-");
    startLogged(readcd, true);
    int data = readcd.stdoutReadFd();
    // A smaller pipe only costs time.
    fcntl(data, F_SETPIPE_SZ, pipeBytes);

    int stored = 0;
    double lastPercent = 0.0;
    std::string hints;
    // One hint per stored sector; those of one piece go out in one write.
    auto report = [&](int sectors) {
        hints.clear();
        for (int i = 0; i < sectors; i++) {
            stored++;
            double percent = stored * 100.0 / count;
            if (percent >= lastPercent) {
                char text[32];
                int n = PercentText::format(text, sizeof text, stored, count);
                hints.append("percentDone ").append(text, static_cast<size_t>(n)).append(1, '\n');
                lastPercent = percent;
            }
        }
        sendInfoLines("HINT", hints);
    };

    // Sectors arrive in pieces of any size. The probe looks at whole ones in the front
    // of its buffer. A read fills the current piece of the track writer; its whole
    // sectors go to the writer's thread when the piece is full or the thread idle, the
    // part of a sector behind them waits in `carry` for the next piece, and the hints
    // of a piece go out once it is stored.
    std::vector<unsigned char> probe;
    std::unique_ptr<TrackWriter> writer;
    std::vector<int> freePieces;
    std::vector<int> piecesSectors(TrackWriter::pieceCount, 0);
    if (count > 0) {
        writer = std::make_unique<TrackWriter>(session, track.fd);
        for (int i = TrackWriter::pieceCount - 1; i >= 0; i--)
            freePieces.push_back(i);
    } else {
        probe.resize(static_cast<size_t>(sectorSize) * probeSectors);
    }
    unsigned char* current = count > 0 ? nullptr : probe.data();
    size_t capacity = count > 0 ? static_cast<size_t>(TrackWriter::pieceBytes) : probe.size();
    int currentPiece = -1;
    size_t fill = 0;
    unsigned char carry[sectorSize];
    size_t carried = 0;
    int inFlight = 0;
    bool ended = false;
    auto handOver = [&](bool force) {
        size_t whole = current != nullptr ? fill / sectorSize : 0;
        if (count == 0 || whole == 0 || !(force || fill == capacity || inFlight == 0))
            return;
        carried = fill - whole * sectorSize;
        memcpy(carry, current + whole * sectorSize, carried);
        piecesSectors[static_cast<size_t>(currentPiece)] = static_cast<int>(whole);
        writer->put(currentPiece, static_cast<int>(whole * sectorSize));
        inFlight++;
        current = nullptr;
        currentPiece = -1;
        fill = 0;
    };

    int imageSize = 0;
    bool messagesOpen = true;
    for (;;) {
        if (count > 0 && current == nullptr && !freePieces.empty()) {
            currentPiece = freePieces.back();
            freePieces.pop_back();
            current = writer->piece(currentPiece);
            memcpy(current, carry, carried);
            fill = carried;
            carried = 0;
        }
        if (ended && inFlight == 0)
            break;
        struct pollfd fds[3];
        int used = 0;
        int dataAt = -1, messagesAt = -1, writtenAt = -1;
        if (!ended && current != nullptr) {
            dataAt = used;
            fds[used++] = {data, POLLIN, 0};
        }
        if (messagesOpen) {
            messagesAt = used;
            fds[used++] = {readcd.stderrReadFd(), POLLIN, 0};
        }
        if (writer != nullptr) {
            writtenAt = used;
            fds[used++] = {writer->doneFd(), POLLIN, 0};
        }
        int rc = poll(fds, static_cast<nfds_t>(used), readTimeoutSeconds * 1000);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0) {
            readcd.terminate();
            throw new Exception("readcd timeout");
        }
        if (rc < 0)
            throw new Exception("readcd failed");
        if (messagesAt >= 0 && (fds[messagesAt].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            messagesOpen = readcd.fillLineBuffer();
            while (readcd.hasBufferedLine())
                readcd.nextLine(0);
        }
        if (writtenAt >= 0 && (fds[writtenAt].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::vector<int> written;
            Exception* failure = writer->finished(written);
            for (int piece : written) {
                report(piecesSectors[static_cast<size_t>(piece)]);
                freePieces.push_back(piece);
                inFlight--;
            }
            if (failure != nullptr)
                throw failure;
            handOver(false);
        }
        // A piece handed over just now leaves nothing to read into until the next turn.
        if (dataAt < 0 || current == nullptr ||
            (fds[dataAt].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        ssize_t n = readcd.readStdout(current + fill, capacity - fill);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            // The end: what is whole goes to the track, the part of a sector does not.
            ended = true;
            handOver(true);
            if (count == 0)
                break;
            continue;
        }
        fill += static_cast<size_t>(n);
        if (count > 0) {
            handOver(false);
            continue;
        }
        size_t whole = fill / sectorSize;
        for (size_t i = 0; i < whole && imageSize == 0; i++) {
            const unsigned char* sector = current + i * sectorSize;
            if (!isPrimaryVolumeDescriptor(sector))
                continue;
            long long blocks = littleEndian(sector + 80, 4);
            long long blockSize = littleEndian(sector + 128, 2);
            long long sectors = blocks * blockSize / sectorSize;
            // A descriptor whose size is nothing or beyond any disc gives no image.
            imageSize =
                sectors > 0 && sectors <= INT_MAX ? static_cast<int>(sectors) : unusableVolumeSize;
            theLog.log(3, emptyString.append("size = ")->append(2 * imageSize)->append(" KB"));
            theLog.log(3, emptyString.append("volume ID = ")
                              ->append(reinterpret_cast<const char*>(sector + 40), 32));
        }
        // A part of a sector stays for the next read.
        size_t rest = fill - whole * sectorSize;
        memmove(current, current + whole * sectorSize, rest);
        fill = rest;
    }
    if (readcd.getResult() != 0)
        throw new Exception("readcd failed");
    return imageSize;
}

void Server::cmdReadImage(CommandLine&) {
    session->newTrack("iso", true);
    try {
        readImageJob();
    } catch (Exception*) {
        // What was read of a disc that could not be read whole is no image of it.
        session->discardLastTrack();
        throw;
    }
}

void Server::readImageJob() {
    WriterTicket ticket;
    ticket.join(mediumRules().medium.cString(), 1);
    HeldDrive& drive = *reserveDevice(ticket);
    WriterStatus& writer = drive.status();
    try {
        waitForMedium(drive);
        readTOC(drive);
        sendInfo("HINT", "%s", "cdrecord started");
        writer.state = writerReading;
        int size = run_readcd(drive, 0, 0);
        if (size == 0)
            throw new Exception("the disc holds no ISO 9660 volume");
        if (size == unusableVolumeSize)
            throw new Exception("the ISO 9660 volume descriptor of the disc gives no usable size");
        run_readcd(drive, 0, size);
        writer.percentDone = 100;
        try {
            ejectMedium(drive);
        } catch (Exception* e) {
            delete e;
        }
        theLog.log(3, "readcd success");
        sendOK("readcd success");
    } catch (Exception*) {
        ejectWhenDone(drive);
        throw;
    }
}
