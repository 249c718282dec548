// The item table: every built-in item with its default, kept sorted by name.
#include "config/Config.h"

#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Integer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Tools of BINDIR fall back to the usual system directories, so that a partial
// installation directory still finds the distribution's programs.
std::string toolDefaultPath(const char* variable, const char* fallback, const char* tool) {
    std::string path =
        joinPath(Config::directoryFromEnvironment(variable, fallback).cString(), tool);
    if (std::strcmp(variable, "BINDIR") != 0 || pathExists(path))
        return path;
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        std::string candidate = joinPath(dir, tool);
        if (pathExists(candidate))
            return candidate;
    }
    return path;
}

std::string inBinDir(const char* tool) {
    return toolDefaultPath("BINDIR", "/usr/bin", tool);
}
std::string inToolsDir(const char* tool) {
    return toolDefaultPath("TOOLSDIR", "/var/QVBserver/bin", tool);
}
std::string dirFromEnv(const char* variable, const char* fallback) {
    return Config::directoryFromEnvironment(variable, fallback).cString();
}

bool kernelIs26() {
    FILE* f = fopen("/proc/version", "r");
    if (f == nullptr)
        return false;
    char line[1023] = {};
    bool found =
        fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "Linux version 2.6.", 18) == 0;
    fclose(f);
    return found;
}

} // namespace

void Config::addBoolean(const char* name, bool value) {
    auto item = std::make_unique<ConfigItem>(name, new Boolean(value));
    addItem(item.get());
    item.release();
}

void Config::addInteger(const char* name, int value) {
    auto item = std::make_unique<ConfigItem>(name, new Integer(value));
    addItem(item.get());
    item.release();
}

void Config::addString(const char* name, const char* value) {
    auto item = std::make_unique<ConfigItem>(name, new String(value));
    addItem(item.get());
    item.release();
}

void Config::registerItems() {
    // 1. Features
    addBoolean("audioCDSupport", true);
    addBoolean("cdrdao", false);
    addBoolean("copySupport", true);
    addBoolean("MP3decoding", false);
    addBoolean("simulation", false);
    addBoolean("useUTF8", false);
    addInteger("verify", 2);
    // 2. Server
    addInteger("portNo", 12411);
    addInteger("maxOpenConnections", 10);
    // Seconds a command session may stay silent between commands; 0: no limit.
    addInteger("maxIdleSeconds", 3600);
    // Seconds a command session that has not logged in (nor begun anonymous work) may
    // stay silent; 0: maxIdleSeconds holds for it too.
    addInteger("loginIdleSeconds", 60);
    // While the configuration has an error, the status page reloads it at most once
    // in this many seconds and shows the last result in between.
    addInteger("errorReloadSeconds", 30);
    // 3. Directories
    addString("exportDir", dirFromEnv("EXPORTDIR", "/var/QVBserver/export").c_str());
    addString("logDir", dirFromEnv("LOGDIR", "/var/log/QVBserver").c_str());
    addString("projectsDir", dirFromEnv("PROJECTSDIR", "/var/QVBserver/projects").c_str());
    addString("spoolDir", dirFromEnv("SPOOLDIR", "/var/spool/QVBserver").c_str());
    // 4. Cache
    addInteger("maxMBytesInSpoolDir", 4000);
    maxMBytesInSpoolDir = 4000;
    addInteger("maxMBytesPerSession", 800);
    maxMBytesPerSession = 800;
    addInteger("maxOpenSessions", 3);
    addInteger("reservedMBytes", 100);
    reservedMBytes = 100;
    // 5. CD-ROM(s) and CD-writer(s)
    addInteger("defaultSpeed", 8);
    addBoolean("useBurnFree", true);
    // 6. Programs
    addString("cdrdaoPath", inBinDir("cdrdao").c_str());
    addString("cdrecordPath", inBinDir("cdrecord").c_str());
    addString("dvd+rw-formatPath", inBinDir("dvd+rw-format").c_str());
    addString("dvd+rw-mediainfoPath", inBinDir("dvd+rw-mediainfo").c_str());
    addString("growisofsPath", inBinDir("growisofs").c_str());
    addString("mkisofsPath", inBinDir("mkisofs").c_str());
    addString("mpg123Path", inBinDir("mpg123").c_str());
    addString("ogg123Path", inBinDir("ogg123").c_str());
    addString("readcdPath", inBinDir("readcd").c_str());
    addString("soxPath", inBinDir("sox").c_str());
    // 7. Options
    addBoolean("anonymousUse", true);
    addString("cdrecordArgs", "");
    addString("debug", "");
    addString("defaultFilesDir", "");
    addBoolean("ejectOnDone", true);
    addBoolean("ejectOnReservation", true);
    addInteger("logLevel", 1);
    logLevel.store(1);
    addString("logoURL", "http://@SERVER@:@PORT@/penguin.png");
    addString("mkisofsArgs", "-disable-deep-relocation");
    addBoolean("showUsers", true);
    // Further items, not written into a new file
    // Announce the server with DNS-SD (through avahi-daemon, where it runs), so that the
    // clients of a site find every recording server.
    addBoolean("announceService", true);
    addBoolean("askForProjectInfo", false);
    addBoolean("ATAPIRawDeviceSupport", kernelIs26());
    addString("binDir", dirFromEnv("BINDIR", "/usr/bin").c_str());
    addBoolean("burnProof", false);
    addString("cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc");
    addString("cdrdaoInternalPath", inToolsDir("cdrdao").c_str());
    addString("cdrdaoSimulationPath", inBinDir("cdrdao-dummy").c_str());
    addString("cdrecordInternalPath", inToolsDir("cdrecord").c_str());
    addString("cdrecordSimulationPath", inBinDir("cdrecord-dummy").c_str());
    addBoolean("cdrecordWantsTAO", false);
    addString("CSSFile", "/default.css");
    addInteger("defaultSpeedAudio", 4);
    addInteger("defaultSpeedCD-RW", 4);
    addString("devices", "auto");
    addString("dvd+rw-formatSimulationPath", inBinDir("dvd+rw-format-dummy").c_str());
    addBoolean("DVDSupport", true);
    addBoolean("exportArchive", true);
    addInteger("feature.calculateMD5", 2);
    addInteger("gracetime", 9);
    addString("growisofsSimulationPath", inBinDir("growisofs-dummy").c_str());
    addInteger("historyLength", 10);
    addString("httpDir", dirFromEnv("HTTPDIR", "/var/QVBserver/http").c_str());
    addBoolean("managedAccounts", false);
    addString("mailPath", "/usr/bin/mail");
    addString("mkisofsInternalPath", inToolsDir("mkisofs").c_str());
    addString("mpg123Args", "-q -r 44100 -s --stereo -");
    addBoolean("oggDecoding", false);
    addBoolean("overburnSupport", false);
    addString("overburnSupportArgs", "-dao -overburn");
    addBoolean("PAM", false);
    addString("password", "");
    addString("PellandrimoxDir", "Pellandrimox");
    addString("readcdInternalPath", inToolsDir("readcd").c_str());
    addString("rootGatePath", inBinDir("QVBrootGate").c_str());
    addBoolean("saveImageAs", true);
    addString("setSchedulerPath", inBinDir("setScheduler").c_str());
    // How long a new connection may stay silent before it counts as the client applet
    // (a browser sends first); tests shorten it.
    addInteger("sniffMilliseconds", 10000);
    addBoolean("SSL", true);
    addBoolean("supportForm", supportForm.load());
    addInteger("transferLimitMB", 5000);
    // Off: the outside tools (cdrecord, cdrdao, mkisofs) run as the server user, which
    // reaches the drives through their device nodes; they need no set-user-id root.
    addBoolean("toolsRunAsRoot", true);
    addBoolean("tryPatchedCdrecord", false);
    addString("verifyPath", inBinDir("QVBverify").c_str());
    addString("verifySimulationPath", inBinDir("QVBverify-dummy").c_str());
    addBoolean("writeProtection", true);
}

int Config::indexOf(const char* name) const {
    int low = 0;
    int high = itemCount - 1;
    while (low <= high) {
        int middle = (low + high) / 2;
        int order = items[middle]->getName().compareTo(name);
        if (order == 0)
            return middle;
        if (order < 0)
            low = middle + 1;
        else
            high = middle - 1;
    }
    return -(low + 1);
}

int Config::addItem(ConfigItem* item) {
    int at = indexOf(item->getName().cString());
    if (at >= 0)
        throw new Exception("%s already exists", item->getName().cString());
    if (itemCount >= maxItems)
        throw new Exception("%s cannot be added: the item table is full",
                            item->getName().cString());
    at = -at - 1;
    for (int i = itemCount; i > at; i--)
        items[i] = items[i - 1];
    items[at] = item;
    itemCount++;
    return at;
}

ConfigItem* Config::findItem(const char* name) const {
    int at = indexOf(name);
    return at >= 0 ? items[at] : nullptr;
}
