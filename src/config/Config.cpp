/*
 * Builds the process-wide configuration and hands parts of it to the log, the root gate and the
 * SSL side. A load first resets everything to defaults and derives the file locations, then
 * resolves the user and group ids, reads the files, passes the settings on and sets up the
 * password. Exceptions are thrown as pointers, so each handler here takes ownership to free them.
 */
#include "config/Config.h"

#include "foundation/Exception.h"
#include "foundation/Immortal.h"
#include "foundation/Log.h"
#include "foundation/RootGate.h"
#include "foundation/SSLContext.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {
// Lower priorities are constructed first, so this object exists before statics without a priority.
// Its constructor already configures the log, root gate and SSL side, which must be usable that
// early.
__attribute__((init_priority(103))) Immortal<Config> configHolder;
} // namespace
Config& theConfig = configHolder.value;

// The fallback applies only when the variable is unset; one set to an empty text is used as it is.
String Config::directoryFromEnvironment(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    return stripTrailingSlashes(value != nullptr ? value : fallback);
}

// Only root can give a file away; an unprivileged run keeps it as its own.
void Config::giveToServerUser(int fd) const {
    if (fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    }
}

Config::Config() {
    reset("");
}

// Items stay allocated at exit: detached threads may still read them while the
// process ends.
Config::~Config() {}

void Config::load(const char* path) {
    try {
        theConfig.construct(path != nullptr ? path : "");
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        printf("Config::load(): %s\n", e->getMessage().cString());
        fflush(stdout);
    }
}

void Config::construct(const char* path) {
    reset(path);
    try {
        resolveIds();
        readConfigFiles();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        // The failure is recorded instead of passed on, so the steps below still run with whatever
        // was set before it.
        setError(errorLevelError, e->getMessage(), e->getPage().cString());
    }
    pushSettings();
    initialisePassword();
}

// Brings the object back to the state of a fresh construction, so that a process
// (a test) can load several configurations one after the other.
void Config::reset(const char* path) {
    // Pointers obtained earlier from getItem or findItem are invalid after this. During
    // construction the count is 0 and nothing is deleted.
    for (int i = 0; i < itemCount; i++) {
        delete items[i];
        items[i] = nullptr;
    }
    itemCount = 0;
    clearError();

    cdrecordText.assign("cdrecord");
    growisofsText.assign("");
    mkisofsText.assign("mkisofs");
    mpg123Text.assign("");
    ogg123Text.assign("");
    soxText.assign("");
    cdReaderFound = false;
    mimeTypes.assign("");
    writerCount = 0;

    debug.assign("");
    eMailOnError.assign("");
    gid = 0;
    group.assign("qvbserve");
    imageOnTheFly = true;
    laser = true;
    maxCopies = 10;
    maxSpeed = 8;
    mkisofsWithUTF8 = false;
    organization.assign("unknown");
    removeSessions = false;
    statusPortNo = 0;
    uid = 0;
    user.assign("qvbserve");
    waitForCD = 10;
    supportForm.store(true);
    readingMainFile = true;
    {
        // The guard ends with this block, so the lock is not held during the calls that follow.
        std::lock_guard<std::mutex> guard(textLock);
        outputText.assign("");
        htmlMode = false;
    }

    std::string dir = directoryFromEnvironment("CONFIGDIR", "/etc/QVBserver").cString();
    std::string file = joinPath(dir, "config");
    // This variable names the file itself, and its directory replaces the one from CONFIGDIR:
    // "/srv/qvb/main" gives "/srv/qvb", while a name without a slash gives "/".
    if (const char* env = getenv("QVBserverConfig"); env != nullptr) {
        file = stripTrailingSlashes(env).cString();
        size_t slash = file.rfind('/');
        dir = slash == std::string::npos || slash == 0 ? "/" : file.substr(0, slash);
    }
    // An explicit path changes the main file only; accounts, greeting and waitForCD stay in the
    // directory chosen above.
    if (path != nullptr && path[0] != '\0')
        file = stripTrailingSlashes(path).cString();
    configDir.assign(dir.c_str());
    configFile.assign(file.c_str());
    accountsFile.assign(joinPath(dir, "accounts").c_str());
    greetingFile.assign(joinPath(dir, "greeting").c_str());
    waitForCDFile.assign(joinPath(dir, "waitForCD").c_str());

    // Items must be registered before pushSettings, which looks up "logDir" and "rootGatePath" by
    // name and would throw if they were missing.
    registerItems();
    pushSettings();
}

// The structures are snapshots, so a later change to a field such as uid or debug needs another
// call to take effect. Hence reset pushes the defaults and construct pushes again after reading
// the files.
void Config::pushSettings() {
    LogSettings log;
    log.level = logLevel.load();
    log.supportForm = supportForm.load();
    log.debug = debug;
    log.logDir = getActiveValue("logDir");
    theLog.configure(log);
    RootGateSettings gate;
    gate.program = getActiveValue("rootGatePath");
    RootGate::configure(gate);
    SSLSettings ssl;
    ssl.configDir = configDir;
    ssl.uid = uid;
    ssl.gid = gid;
    SSLContext::configure(ssl);
}

// An unknown name is not reported as an error: the id becomes 0 and the name is replaced by that
// of id 0. Group and user are handled separately, so one can fall back while the other keeps its
// configured identity.
void Config::resolveIds() {
    try {
        gid = groupId(group.cString());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        gid = 0;
        group = groupName(0);
    }
    try {
        uid = userId(user.cString());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        uid = 0;
        user = userName(0);
    }
}
