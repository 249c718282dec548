#include "SpoolFixture.h"

#include "config/Config.h"
#include "foundation/Log.h"
#include "protocol/Server.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

SpoolFixture::SpoolFixture() {
    mkdir(dir.file("spool").c_str(), 0700);
    mkdir(dir.file("log").c_str(), 0700);
    setenv("CONFIGDIR", dir.path().c_str(), 1);
    configure();
    theLog.open(false);
    logStart = readFile(dir.file("log/log")).size();
}

SpoolFixture::~SpoolFixture() {
    for (auto& c : connections)
        c.reset();
    theLog.closeForTest();
}

void SpoolFixture::configure(const std::string& extraLines, int reservedMBytes) {
    dir.write("config", "spoolDir = " + spool() + "/\nlogDir = " + dir.file("log") +
                            "\nlogLevel = 5\nreservedMBytes = " + std::to_string(reservedMBytes) +
                            "\n" + extraLines);
    Config::load(dir.file("config").c_str());
}

void SpoolFixture::makeSessionDir(const std::string& id, int sizeKB, int files, int tracks) {
    mkdir(spoolPath(id).c_str(), 0700);
    writeFile(spoolPath(id) + "/QVBserver.info", "sizeInKBytes=" + std::to_string(sizeKB) +
                                                     "\nfiles=" + std::to_string(files) +
                                                     "\ntracks=" + std::to_string(tracks) + "\n");
}

void SpoolFixture::setModificationTime(const std::string& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::unique_ptr<Store> SpoolFixture::makeStore() {
    return std::make_unique<Store>();
}

Server& SpoolFixture::connection(int i) {
    if (!connections[i])
        connections[i] = std::make_unique<Server>(nullptr);
    return *connections[i];
}

std::string SpoolFixture::logText() const {
    std::string all = readFile(dir.file("log/log"));
    return all.size() > logStart ? all.substr(logStart) : std::string();
}
