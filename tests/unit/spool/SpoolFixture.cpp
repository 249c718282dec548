/*
 * Gives each test a spool of its own: construction writes and loads a configuration, then opens
 * the log and notes its length, so that logText returns what was added after that point. Stores
 * and connections are made on request, which lets a test lay out session directories first and
 * have the store find them when it is built.
 */
#include "SpoolFixture.h"

#include "protocol/Server.h"

#include <fcntl.h>
#include <sys/stat.h>

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

SpoolFixture::SpoolFixture() {
    configure();
    dir.openLog();
    logStart = dir.logSize();
}

SpoolFixture::~SpoolFixture() {
    for (auto& c : connections)
        c.reset();
}

void SpoolFixture::configure(const std::string& extraLines, int reservedMBytes) {
    // The text is put together afresh on each call, so extra lines given to an earlier call are
    // not carried over in it.
    dir.configure("spoolDir = " + spool() + "/\nlogLevel = 5\nreservedMBytes = " +
                  std::to_string(reservedMBytes) + "\n" + extraLines);
}

void SpoolFixture::makeSessionDir(const std::string& id, int sizeKB, int files, int tracks) {
    mkdir(spoolPath(id).c_str(), 0700);
    writeFile(spoolPath(id) + "/QVBserver.info", "sizeInKBytes=" + std::to_string(sizeKB) +
                                                     "\nfiles=" + std::to_string(files) +
                                                     "\ntracks=" + std::to_string(tracks) + "\n");
}

void SpoolFixture::setModificationTime(const std::string& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // A failing ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::unique_ptr<Store> SpoolFixture::makeStore() {
    return std::make_unique<Store>();
}

Server& SpoolFixture::connection(int i) {
    // Made on first use and kept until the fixture goes; i must be 0 to 2, the size of the array.
    if (!connections[i])
        connections[i] = std::make_unique<Server>(nullptr);
    return *connections[i];
}

std::string SpoolFixture::logText() const {
    return dir.logSince(logStart);
}
