// "getImage": the session's image track back to the client, framed as the image
// download of "createImage" is, so that a disc read with "readImage" can be kept.
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Server.h"
#include "recording/ImageFrames.h"
#include "spool/Session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* noImage = "the session holds no image track";

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
};

// The name of the session's last image item ("trackNNN.iso" with the highest number),
// read from the directory itself: the walk over the items would move the session's
// current item.
std::string lastImageName(int directory) {
    int copy = dup(directory);
    DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
    if (dir == nullptr) {
        if (copy >= 0)
            close(copy);
        return "";
    }
    std::string best;
    int bestNumber = 0;
    while (const dirent* entry = readdir(dir)) {
        int number = 0;
        char expected[32];
        if (sscanf(entry->d_name, "track%d", &number) != 1 || number <= bestNumber)
            continue;
        snprintf(expected, sizeof expected, "track%03d.iso", number);
        if (strcmp(entry->d_name, expected) == 0) {
            best = entry->d_name;
            bestNumber = number;
        }
    }
    closedir(dir);
    return best;
}

} // namespace

void Server::cmdGetImage(CommandLine&) {
    // Neither the session directory nor the track may be a link: the download reads
    // only what the session itself holds.
    Descriptor directory;
    directory.fd =
        open(session->getDirectory().cString(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory.fd < 0)
        throw new Exception("%s", noImage);
    std::string name = lastImageName(directory.fd);
    if (name.empty())
        throw new Exception("%s", noImage);
    Descriptor image;
    image.fd = openat(directory.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (image.fd < 0 || fstat(image.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw new Exception("the image track %s is not a file of the session", name.c_str());
    if (st.st_size == 0)
        throw new Exception("the image track %s is empty", name.c_str());
    theLog.log(2, emptyString.append("Server::cmdGetImage ")
                      ->append(session->getDirectory().cString())
                      ->append("/")
                      ->append(name.c_str()));

    long long total = (static_cast<long long>(st.st_size) + ImageFrames::sectorBytes - 1) /
                      ImageFrames::sectorBytes;
    ImageFrames frames([this](const std::string& piece) { return sendImageFrames(piece); });
    // A client given part of an image would keep it for the whole.
    frames.requireRoomFor(total);
    sendInfo("HINT", "sectors %lld", total);
    std::vector<char> buffer(1024 * 1024);
    size_t filled = 0;
    for (;;) {
        ssize_t got = read(image.fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw new Exception("cannot read the image track %s", name.c_str());
        filled += static_cast<size_t>(got);
        bool end = got == 0;
        // The last piece of a track that is no whole number of sectors is padded.
        if (end && filled % ImageFrames::sectorBytes != 0) {
            size_t padded = filled + ImageFrames::sectorBytes - filled % ImageFrames::sectorBytes;
            std::memset(buffer.data() + filled, 0, padded - filled);
            filled = padded;
        }
        size_t used = 0;
        for (; filled - used >= ImageFrames::sectorBytes; used += ImageFrames::sectorBytes)
            frames.send(buffer.data() + used);
        memmove(buffer.data(), buffer.data() + used, filled - used);
        filled -= used;
        if (end)
            break;
    }
    frames.flush();
    theLog.log(3, emptyString.append("sectors = ")->append(static_cast<int>(frames.sectors())));
    sendOK("%s", "cdrecord success");
}
