#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Server.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Guards appends to the connection record file "connects".
std::mutex connectionRecordMutex;
// Guards lineStrCounter.
std::mutex lineStrMutex;
int lineStrCounter = 0;

std::string logDirectory() { return stripTrailingSlashes(theConfig.getActiveValue("logDir").cString()).cString(); }

// Creates every missing directory on the way to `path` with mode 0700; errors are ignored.
void makeParentDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

String* durationText(time_t seconds) {
    struct tm t;
    gmtime_r(&seconds, &t);
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return new String(text);
}
} // namespace

String* dateTimeText(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return new String(text);
}

void Server::writeConnectionRecord() {
    std::string path = logDirectory() + "/connects";
    std::unique_ptr<String> start(dateTimeText(startTime));
    std::unique_ptr<String> duration(durationText(time(nullptr) - startTime));
    std::lock_guard<std::mutex> guard(connectionRecordMutex);
    FILE* f = fopen(path.c_str(), "a");
    if (f == nullptr)
        return;
    fprintf(f, "%s %-20s ", start->cString(), userId.cString());
    fprintf(f, "%s %10u\n", duration->cString(), static_cast<unsigned>(bytesReceived));
    fclose(f);
}

void Server::saveLineStr() {
    int counter;
    {
        std::lock_guard<std::mutex> guard(lineStrMutex);
        counter = lineStrCounter++;
    }
    char name[64];
    snprintf(name, sizeof name, "/lineStr/pid%04d.%03d", static_cast<int>(getpid()), counter);
    std::string path = logDirectory() + name;
    makeParentDirectories(path);
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        theLog.log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    if (fwrite(line, 1, sizeof line, f) != sizeof line)
        theLog.log(3, "saveLineStr(): n != sizeof lineStr");
    fclose(f);
}
