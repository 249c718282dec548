// The option commands: they fill the session's BurnOptions for the next job.
#include "protocol/Server.h"

#include "config/Config.h"
#include "foundation/Exception.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

// A whole word of decimal digits with an optional sign; anything else (also a
// number that does not fit) is refused rather than read as far as it goes.
bool parseDecimal(const char* text, int& value) {
    errno = 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

// Keys and volume ids are at most 32 bytes. With UTF-8 names the cut moves back to
// the start of a sequence it would split, so that mkisofs never gets a broken one.
String cutTo32(const char* text) {
    constexpr size_t limit = 32;
    size_t n = strlen(text);
    if (n > limit) {
        n = limit;
        if (theConfig.mkisofsWithUTF8) {
            auto continuation = [&](size_t i) {
                return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
            };
            size_t start = n;
            while (start > 0 && continuation(start))
                start--;
            if (start < n && continuation(n))
                n = start; // text[n] continues the sequence that began at `start`
        }
    }
    return String(std::string(text, n).c_str());
}

struct Flag {
    const char* command;
    bool BurnOptions::*field;
};

const Flag flags[] = {
    {"setBlankTOC", &BurnOptions::blankTOC},
    {"setBurnOffline", &BurnOptions::burnOffline},
    {"setCloseCD", &BurnOptions::closeCD},
    {"setDAO", &BurnOptions::DAO},
    {"setDVDVideo", &BurnOptions::DVDVideo},
    {"setFormat", &BurnOptions::format},
    {"setHFS", &BurnOptions::HFS},
    {"setHideContents", &BurnOptions::hideContents},
    {"setJoliet", &BurnOptions::Joliet},
    {"setLaserOff", &BurnOptions::laserOff},
    {"setRejectEmptyCD", &BurnOptions::rejectEmptyCD},
    {"setRejectWithoutUserID", &BurnOptions::rejectWithoutUserID},
    {"setRockRidge", &BurnOptions::RockRidge},
};

} // namespace

void Server::cmdResetOptions(CommandLine&) {
    options.reset();
    sendOK("%s", "");
}

void Server::cmdSetFlag(CommandLine& c) {
    for (const Flag& flag : flags) {
        if (strcasecmp(flag.command, c.word) == 0) {
            options.*flag.field = true;
            sendOK("%s", "");
            return;
        }
    }
    throw new Exception("unknown command");
}

void Server::cmdSetShowCdrecord(CommandLine&) {
    showCdrecord = true;
    sendOK("%s", "");
}

void Server::cmdSetShowMkisofs(CommandLine&) {
    showMkisofs = true;
    sendOK("%s", "");
}

void Server::cmdSetOverburn(CommandLine&) {
    options.overburn = theConfig.getActiveBoolean("overburnSupport");
    sendOK("%s", "");
}

void Server::cmdSetVerify(CommandLine&) {
    if (theConfig.getActiveInt("verify") < 1)
        throw new Exception("not supported");
    options.verify = true;
    sendOK("%s", "");
}

void Server::cmdSetCopies(CommandLine& c) {
    int count = 0;
    if (!parseDecimal(c.arg(0), count) || count < 1 || count > theConfig.maxCopies)
        throw new Exception("%s", invalidArgument);
    options.copies = count;
    sendOK("%s", "");
}

void Server::cmdSetSpeed(CommandLine& c) {
    int speed = 0;
    // 0 means the writer's default; a negative speed is no speed at all, and the
    // client must learn that it was not taken.
    if (!parseDecimal(c.arg(0), speed) || speed < 0)
        throw new Exception("%s", invalidArgument);
    if (speed > theConfig.maxSpeed)
        speed = theConfig.maxSpeed;
    options.speed = speed;
    sendOK("%s", "");
}

void Server::cmdSetMedium(CommandLine& c) {
    const char* type = c.arg(0);
    if (strcmp(type, "CD-R") != 0 && strcmp(type, "CD-RW") != 0)
        checkMediumType(type);
    options.medium.assign(type);
    sendOK("%s", "");
}

void Server::cmdSetVolumeID(CommandLine& c) {
    options.volumeID = cutTo32(c.arg(0));
    sendOK("%s", "");
}

void Server::cmdSetWriteProtection(CommandLine& c) {
    options.writeProtectionKey = cutTo32(c.arg(0));
    sendOK("%s", "");
}

void Server::cmdSetAcceptKey(CommandLine& c) {
    options.acceptKey = cutTo32(c.arg(0));
    options.writeProtectionKey = options.acceptKey;
    sendOK("%s", "");
}

void Server::cmdSetBootImage(CommandLine& c) {
    const char* name = c.arg(0);
    checkFileName(name);
    while (*name == '/')
        name++;
    options.bootImage.assign(name);
    sendOK("%s", "");
}

void Server::cmdSetWriter(CommandLine& c) {
    options.writer.assign(c.n >= 1 ? c.arg(0) : "");
    sendOK("%s", "");
}

void Server::cmdSetWaitForEmptyCD(CommandLine&) {
    options.acceptKey.assign("");
    options.rejectWithoutUserID = true;
    sendOK("%s", "");
}

void Server::cmdNoReply(CommandLine&) {
    // A waiting job takes these lines itself; one that arrives when nothing waits
    // only settles its own count, so that the next command's reply stays in step.
    std::lock_guard<std::mutex> guard(outputLock);
    if (openCommands > 0)
        openCommands--;
}
