/*
 * Changes a drive's `state` and `disc` together, so that the track list matches the bytes.
 * insert() and remove() replace the whole medium and carry over just the armed fault, while
 * addSession() and spoil() append tracks to what is there. They load the state after taking the
 * lock, so a change saved by another process in between is not lost.
 */
#include "DriveOps.h"

#include "Util.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace driveops {

MediumState loadForData(const Drive& drive) {
    DriveLock lock(drive);
    MediumState state = drive.load();
    if (state.trayOpen) {
        state.trayOpen = false;
        drive.save(state);
    }
    return state;
}

void setTray(const Drive& drive, bool open) {
    DriveLock lock(drive);
    MediumState state = drive.load();
    if (state.trayOpen != open) {
        state.trayOpen = open;
        drive.save(state);
    }
}

// Takes no lock itself; remove() calls it while holding its own.
void truncateDisc(const Drive& drive, long long bytes) {
    int fd = open(drive.disc().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        // The disc file stays as it was; the state still tells what is on the medium.
    }
    close(fd);
}

bool insert(const Drive& drive, const MediumState& medium, const std::string& imageFile,
            std::string& problem, bool audio) {
    // Held through the whole copy, so that others who take the lock see the old disc with the old
    // state or the new disc with the new one.
    DriveLock lock(drive);
    MediumState state = medium;
    state.trayOpen = false;
    MediumState previous = drive.load();
    // A fault armed before the medium goes in stays armed for it.
    state.fault = previous.fault;
    state.faultCount = previous.faultCount;
    // Copy into a temporary file first, so that a reader never sees half an image.
    std::string temp = drive.disc() + ".new";
    // The file lies beside `disc`, which lets rename() swap it in as one step; a reader that has
    // the old file open keeps the old content.
    int target = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (target < 0) {
        problem = "cannot create " + temp + ": " + strerror(errno);
        return false;
    }
    long long bytes = 0;
    if (!imageFile.empty()) {
        int source = open(imageFile.c_str(), O_RDONLY | O_CLOEXEC);
        if (source < 0) {
            problem = "cannot open " + imageFile + ": " + strerror(errno);
            close(target);
            unlink(temp.c_str());
            return false;
        }
        std::vector<char> buffer(1 << 20);
        long long n;
        while ((n = readFull(source, buffer.data(), buffer.size())) > 0) {
            if (!writeAll(target, buffer.data(), static_cast<size_t>(n))) {
                // Sends a failed write down the same error path as a failed read.
                n = -1;
                break;
            }
            bytes += n;
        }
        close(source);
        if (n < 0) {
            problem = "cannot copy " + imageFile;
            close(target);
            unlink(temp.c_str());
            return false;
        }
    }
    close(target);
    if (rename(temp.c_str(), drive.disc().c_str()) != 0) {
        problem = "cannot replace " + drive.disc();
        unlink(temp.c_str());
        return false;
    }
    if (bytes > 0) {
        Track t;
        long long unit = audio ? audioFrameBytes : sectorBytes;
        // Rounds up, so a partial last unit counts: 5000 bytes of audio make 3 frames of 2352
        // bytes.
        t.length = (bytes + unit - 1) / unit;
        t.audio = audio;
        state.tracks = {t};
        if (state.status == "blank")
            state.status = "closed";
        // The capacity can grow to hold the image but never shrinks to it.
        if (state.isRom() || state.capacity < t.length)
            state.capacity = std::max(state.capacity, t.length);
        if (state.medium == "DVD-RW")
            state.formatted = true;
    } else {
        // An empty image file ends up here too: without bytes there is no track, whatever status
        // the given medium had.
        state.tracks.clear();
        state.status = "blank";
    }
    if (!drive.save(state)) {
        problem = "cannot write " + drive.statePath();
        return false;
    }
    return true;
}

void remove(const Drive& drive) {
    DriveLock lock(drive);
    MediumState state = drive.load();
    MediumState empty;
    empty.trayOpen = true;
    empty.fault = state.fault;
    empty.faultCount = state.faultCount;
    truncateDisc(drive, 0);
    drive.save(empty);
}

void addSession(const Drive& drive, const std::vector<Track>& tracks, bool appendable,
                const std::map<std::string, std::string>& cdText) {
    DriveLock lock(drive);
    MediumState state = drive.load();
    // Taken before the loop, because pushing the first track would change the last session and
    // split the tracks over several.
    int session = state.lastSession() + 1;
    for (Track t : tracks) {
        t.session = session;
        state.tracks.push_back(t);
    }
    for (const auto& [key, value] : cdText)
        state.cdText[key] = value;
    state.status = appendable ? "appendable" : "closed";
    drive.save(state);
}

void spoil(const Drive& drive, const Track& partial) {
    DriveLock lock(drive);
    MediumState state = drive.load();
    // A write that died before its first sector adds no track, yet the disc is closed all the
    // same. The session number in `partial` is replaced.
    if (partial.length > 0) {
        Track t = partial;
        t.session = state.lastSession() + 1;
        state.tracks.push_back(t);
    }
    state.status = "closed";
    drive.save(state);
}

} // namespace driveops
