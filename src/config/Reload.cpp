// The configuration reload: the files are read again and the machine is checked,
// step by step, for what the configuration promises.
#include "config/Config.h"

#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Log.h"
#include "foundation/NoSuchElementException.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "foundation/RootGate.h"
#include "foundation/Words.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Throws a heap object by pointer: the handler that catches it has to delete it, as reload() does.
// The help text ends up beside the message in the stored error.
[[noreturn]] void fail(const std::string& message, const std::string& help = "") {
    throw new Exception(emptyString.append(message.c_str()), emptyString.append(help.c_str()));
}

std::string quoted(const char* text) {
    return std::string("\"") + text + "\"";
}

bool readable(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    fclose(f);
    return true;
}

void logText(int level, const std::string& text) {
    theLog.log(level, text.c_str());
}

// A tool run whose output goes to the server log, standard error merged.
class Tool : public Process {
public:
    // The arguments must be in place before start(), and the constructor itself starts the
    // program. The caller is left to read the lines with nextLine() and then ask getResult().
    Tool(const String& path, std::initializer_list<const char*> args) : Process(path.cString()) {
        for (const char* a : args)
            addArgString(emptyString.append(a));
        setOutputLog(nullptr);
        start(nullptr, false);
    }
    // Reads until nextLine() returns null, the end of the output. The probes here read everything
    // before they call getResult(), so that no tool is left waiting with unread output.
    void drain() {
        while (nextLine(0) != nullptr) {
        }
    }
};

// Runs the program and logs everything it prints; the result does not matter.
void record(const String& path, std::initializer_list<const char*> args) {
    Tool tool(path, args);
    tool.drain();
    tool.getResult();
}

// sscanf into buffers as large as the line, so no field can overflow.
struct ScanBuffers {
    // A field can at most fill the whole line, and the extra byte holds its closing zero. The zero
    // fill makes a buffer that sscanf did not reach read as an empty string.
    explicit ScanBuffers(const char* line) : a(strlen(line) + 1, '\0'), b(strlen(line) + 1, '\0') {}
    std::vector<char> a;
    std::vector<char> b;
};

// Changes the file value, not the active one; reloadSteps() calls activate() again after the probe
// that uses this. An unknown name throws.
void setFileValue(Config& config, const char* name, const char* text) {
    ConfigItem* item = config.findItem(name);
    if (item == nullptr)
        throw new Exception("%s does not exist", name);
    ConfigItem::setFromText(item->fileValue(), text);
}

// The first two words of the first line become the version text: "Cdrecord-Clone 2.01 (i686)" is
// kept as "Cdrecord-Clone 2.01". No output, fewer than two words or a failing exit status ends the
// reload.
void testCdrecordVersion(Config& config) {
    Tool tool(getToolPath("cdrecord"), {"-version"});
    const char* first = tool.nextLine(0);
    if (first == nullptr)
        fail("Cannot run cdrecord");
    std::string line = first;
    logText(3, line);
    ScanBuffers scan(line.c_str());
    if (sscanf(line.c_str(), "%s %s", scan.a.data(), scan.b.data()) != 2)
        fail("Cannot get version of cdrecord");
    std::string a = scan.a.data();
    std::string b = scan.b.data();
    tool.drain();
    if (tool.getResult() != 0)
        fail("Error running " + quoted("cdrecord -version"));
    config.cdrecordText.assign((a + " " + b).c_str());
    if (!config.getActiveBoolean("simulation"))
        config.checkForResMgrPatch("cdrecord");
    // The DVD variants of cdrecord behave differently in the details the jobs parse.
    bool variant = a.find("DVD") != std::string::npos || a.find("dvd") != std::string::npos ||
                   b.find("dvd") != std::string::npos;
    if (!config.getActiveBoolean("tryPatchedCdrecord") && variant)
        fail("no original cdrecord", "/config/error/noOriginalCdrecord.html");
}

// Replaces file values according to what the help text mentions; an option that is not mentioned
// leaves its configured value alone. The exit status is ignored, since only the printed lines
// count.
void probeCdrecordOptions(Config& config) {
    Tool tool(getToolPath("cdrecord"), {"-help"});
    while (const char* line = tool.nextLine(0)) {
        // A cdrecord that knows the option waits only as long as it is told.
        if (strstr(line, "gracetime=#") != nullptr)
            setFileValue(config, "gracetime", "2");
        if (strstr(line, "-tao") != nullptr)
            setFileValue(config, "cdrecordWantsTAO", "true");
    }
    tool.getResult();
}

// Accepts two forms of the first line. From "* growisofs by <name>, version 7.1, ..." the part
// after "version " is taken, and cutting at the comma leaves "7.1". The exit status does not
// count.
void testGrowisofs(Config& config) {
    const char* help = "/config/error/dvd+rw-tools.html";
    Tool tool(getToolPath("growisofs"), {"-version"});
    const char* first = tool.nextLine(0);
    if (first == nullptr)
        fail("Cannot run growisofs (" +
                 std::string(config.getActiveValue("growisofsPath").cString()) + ")",
             help);
    std::string line = first;
    tool.drain();
    tool.getResult();
    // Stays empty when neither form matches; the sscanf below then finds no numbers and the reload
    // fails with the "Unexpected output" message.
    std::string version;
    size_t at;
    if (line.rfind("growisofs ", 0) == 0)
        version = line.substr(10);
    else if (line.find("growisofs by") != std::string::npos &&
             (at = line.find("version ")) != std::string::npos)
        version = line.substr(at + 8);
    // Two whole numbers are compared, not a decimal fraction: 5.9 is refused and 5.10 passes.
    int major = 0;
    int minor = 0;
    if (sscanf(version.c_str(), "%d.%d", &major, &minor) != 2)
        fail("Unexpected output of " + quoted("growisofs -version"), help);
    // Older versions cannot append sessions the way the DVD jobs need.
    if (major < 5 || (major == 5 && minor < 10))
        fail("growisofs " + std::to_string(major) + "." + std::to_string(minor) + " is to old",
             help);
    size_t comma = version.find(',');
    if (comma != std::string::npos && comma > 0)
        version.resize(comma);
    config.growisofsText.assign(version.c_str());
}

// Runs an audio tool's probe and hands every output line to `parse`; a tool that prints
// nothing fails with "Cannot run TOOL (path)" and the tool's help page.
template <typename Parse>
void probeAudioTool(Config& config, const char* name, const char* argument, Parse parse) {
    Tool tool(getToolPath(name), {argument});
    // Only silence counts as a failure here; the exit status is fetched and dropped.
    bool any = false;
    while (const char* line = tool.nextLine(0)) {
        any = true;
        ScanBuffers scan(line);
        parse(line, scan);
    }
    tool.getResult();
    if (!any)
        fail(std::string("Cannot run ") + name + " (" +
                 config.getActiveValue((std::string(name) + "Path").c_str()).cString() + ")",
             std::string("/config/error/") + name + ".html");
}

// The pattern has to match from the first character: "Version 0.59r" gives "0.59r", an indented
// "Version" gives nothing. Without a match mpg123Text keeps its former value.
void testMpg123(Config& config) {
    probeAudioTool(config, "mpg123", "--longhelp", [&](const char* line, ScanBuffers& scan) {
        if (sscanf(line, "Version %s", scan.a.data()) == 1)
            config.mpg123Text.assign(scan.a.data());
    });
}

// Skips the first word and keeps the rest up to a colon: "ogg123 from vorbis-tools 1.0" gives
// "from vorbis-tools 1.0". A later line that also matches replaces it.
void testOgg123(Config& config) {
    probeAudioTool(config, "ogg123", "--version", [&](const char* line, ScanBuffers& scan) {
        if (sscanf(line, "%s %[^:]", scan.a.data(), scan.b.data()) == 2)
            config.ogg123Text.assign(scan.b.data());
    });
    if (config.ogg123Text.indexOf("1.0rc") >= 0)
        fail(std::string("ogg123 ") + config.ogg123Text.cString() +
                 " does not work with Velquarisan. Get 1.0!",
             "/config/error/ogg123.html");
}

// Needs a colon followed by "Version", as in "sox: Version 12.17", of which "12.17" is kept. Help
// text in another form is no error and leaves soxText alone.
void testSox(Config& config) {
    probeAudioTool(config, "sox", "-h", [&](const char* line, ScanBuffers& scan) {
        if (sscanf(line, "%[^:]: Version %s", scan.a.data(), scan.b.data()) == 2)
            config.soxText.assign(scan.b.data());
    });
}

// Comes before the access checks, so a missing directory is reported as missing and not as one
// with wrong rights.
void checkDirectoriesExist(Config& config) {
    for (const char* name : {"logDir", "projectsDir", "spoolDir"}) {
        std::string path = config.getDirectory(name).cString();
        if (!pathExists(path))
            fail(std::string(name) + " " + path + " does not exist");
        logText(5, std::string("Config::reload(): ") + name + " = " + path);
    }
}

void checkDirectoryAccess(Config& config) {
    if (config.uid == 0)
        return;
    std::string user = config.user.cString();
    auto help = [&user](const char* name, const std::string& path) {
        return "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">" +
               std::string(name) + "</a></li>\n<li>run<br>[chown " + user + " " + path +
               " -R]</li></ul>";
    };
    // For these two, read and write permission is enough; the spool directory further down must
    // belong to the user throughout.
    for (const char* name : {"logDir", "projectsDir"}) {
        std::string path = config.getDirectory(name).cString();
        if (!Config::readWritable(path.c_str(), config.uid, config.gid, 1024))
            fail(std::string(name) + " " + path +
                     " or a file below it is not read and/or writable by the user " +
                     quoted(user.c_str()),
                 help(name, path));
    }
    std::string spool = config.getDirectory("spoolDir").cString();
    if (!Config::ownedBy(spool.c_str(), config.uid))
        fail("spoolDir " + spool + " or a file below it is not owned by the user " +
                 quoted(user.c_str()),
             help("spoolDir", spool));
}

// Every configured program, used by this configuration or not: none may lie where
// clients put files or be open to changes by others.
void checkProgramPlaces(Config& config) {
    // The match is on the ending "Path", so both "cdrecordPath" and "cdrecordInternalPath" are
    // checked. The first refused program ends the reload.
    for (int i = 0; i < config.getItemCount(); i++) {
        ConfigItem* item = config.getItem(i);
        if (!Config::isProgramItem(item->getName().cString()))
            continue;
        std::unique_ptr<String> value(item->activeValue()->toString());
        config.checkProgram(value->cString());
    }
}

// Looks at the places of all programs first, then asks for the tools that the enabled features
// need. Outside a simulation, flags 1 and 3 also ask for the internal program and, with
// toolsRunAsRoot, for root rights; 4 and 6 mark a helper that needs root rights; 0 and 2 only ask
// that the tool exists.
void checkPrograms(Config& config) {
    checkProgramPlaces(config);
    bool simulation = config.getActiveBoolean("simulation");
    if (config.getActiveBoolean("cdrdao"))
        config.checkTool("cdrdao", 3);
    config.checkTool("cdrecord", 3);
    if (config.getActiveBoolean("DVDSupport")) {
        config.checkTool("dvd+rw-format", 2);
        config.checkTool("dvd+rw-mediainfo", 0);
        config.checkTool("growisofs", 2);
        testGrowisofs(config);
    }
    config.checkTool("mkisofs", 1);
    // checkTool() leaves out the internal path in a simulation, but mkisofsInternalPath is needed
    // there as well, so it is tested here.
    if (simulation) {
        std::string path = config.getActiveValue("mkisofsInternalPath").cString();
        if (!readable(path))
            fail("Cannot read the required tool " + path, "/config/error/mkisofs.html");
    }
    if (config.getActiveBoolean("audioCDSupport")) {
        if (config.getActiveBoolean("MP3decoding"))
            config.checkTool("mpg123", 0);
        if (config.getActiveBoolean("oggDecoding"))
            config.checkTool("ogg123", 0);
        config.checkTool("sox", 0);
    }
    config.checkTool("setScheduler", 4);
    if (config.getActiveInt("verify") >= 1)
        config.checkTool("verify", 6);
}

// Works on the list of writers, so it has to follow discoverDevices() in reloadSteps().
void checkRawDevices(Config& config) {
    if (config.getActiveBoolean("simulation"))
        return;
    for (int i = 0; i < config.writerCount; i++) {
        const WriterEntry& writer = config.writers[i];
        std::string raw = writer.rawDevice.cString();
        if (!pathExists(raw))
            fail("The raw device " + raw + " does not exist!");
        // cdrecord reaches the drive by its bus address through the generic node, the
        // rest of the server through the block node: both must be the server user's.
        std::vector<std::string> nodes = {raw};
        if (!writer.genericDevice.isEmpty())
            nodes.emplace_back(writer.genericDevice.cString());
        for (const std::string& node : nodes) {
            // The root gate hands a real device node back to the server user first.
            RootGate::prepareDevice(node.c_str(), config.uid);
            // What prepareDevice() achieved is judged only here: both rights are needed, and the
            // first node that lacks one ends the reload.
            if (access(node.c_str(), R_OK | W_OK) != 0)
                fail("Cannot read and/or write the raw device " + node + "!",
                     "Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" "
                     "width=\"100%\"><tr><td><pre>$ chown " +
                         std::string(config.user.cString()) + " " + node + "\n$ chmod u+rw " +
                         node + "</pre></td></tr></table>");
        }
    }
}

void readMimeTypes(Config& config) {
    std::string dir = config.configDir.cString();
    // A configDir of "/" would otherwise give "//mime.types".
    std::string path = (dir == "/" ? "" : dir) + "/mime.types";
    std::string text;
    if (!readWholeFile(path.c_str(), text)) {
        // The web server then answers every file as a plain byte stream.
        logText(3, "Cannot open " + path);
        return;
    }
    config.mimeTypes.assign(text.c_str());
}

void logItems(Config& config) {
    // Logging is no check: an item that throws ends the list with a log entry, and the reload goes
    // on.
    try {
        for (int i = 0; i < config.getItemCount(); i++) {
            ConfigItem* item = config.getItem(i);
            std::unique_ptr<String> value(item->activeValue()->toString());
            theLog.log(5, emptyString.append("\"")
                              ->append(&item->getName())
                              ->append("\" \"")
                              ->append(value.get())
                              ->append("\""));
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog.log(2, emptyString.append("Config::reload(): ")->append(e->getMessage()));
    }
}

// Steps 3 to 19 of the reload; the first failing check throws.
void reloadSteps(Config& config) {
    record(String("/bin/uname"), {"-a"});
    record(String("/bin/rpm"), {"-q", "Velquarisan"});
    record(config.getActiveValue("cdrecordInternalPath"), {"-version"});
    record(config.getActiveValue("mkisofsInternalPath"), {"-version"});

    readMimeTypes(config);
    config.readConfigFiles();
    logItems(config);

    // The access checks below judge rights by config.uid and config.gid, which only means
    // something when the process really runs with these ids.
    if (static_cast<int>(geteuid()) != config.uid || static_cast<int>(getegid()) != config.gid)
        fail("Cannot set user " + quoted(config.user.cString()) + " and group " +
                 quoted(config.group.cString()),
             "Restart QVBserver as root by [/etc/init.d/QVBserver restart]");
    logText(5, "Config::reload(): geteuid() = " + std::to_string(geteuid()));

    checkDirectoriesExist(config);
    checkPrograms(config);
    config.activate();

    std::string dir = config.configDir.cString();
    config.checkAccess("accounts", config.accountsFile.cString());
    config.checkAccess("config", config.configFile.cString());
    config.checkAccess("password", ((dir == "/" ? "" : dir) + "/password").c_str());
    checkDirectoryAccess(config);

    // The version probes rely on checkPrograms() having found the tools.
    config.testMkisofs();
    testCdrecordVersion(config);
    probeCdrecordOptions(config);

    config.discoverDevices();
    for (int i = 0; i < config.writerCount; i++)
        config.refreshDeviceName(i);
    checkRawDevices(config);

    // The same switches as in checkPrograms(), so a probe runs only for a tool whose existence was
    // checked.
    if (config.getActiveBoolean("audioCDSupport")) {
        if (config.getActiveBoolean("MP3decoding"))
            testMpg123(config);
        if (config.getActiveBoolean("oggDecoding"))
            testOgg123(config);
        testSox(config);
    }

    // A second time, because probeCdrecordOptions() may have changed "gracetime" and
    // "cdrecordWantsTAO" since the first call.
    config.activate();
    // Reached only when the checks above have passed: the editor then starts from the file values
    // without old messages. After a failure this loop does not touch them.
    for (int i = 0; i < config.getItemCount(); i++) {
        ConfigItem* item = config.getItem(i);
        ConfigItem::copyValue(item->editorValue(), item->fileValue());
        item->message.assign("");
    }
}

} // namespace

// Runs the steps and turns the errors caught below into one stored error, so a caller learns of
// such a failure through getError() and not through an exception.
void Config::reload() {
    theLog.log(1, "Config::reload() started");
    {
        String text;
        String help;
        int level = 0;
        getError(text, help, level);
        // Each reload reports the first error it meets itself; the editor's pending
        // notice ends with the reload it asked for.
        if (level > 99 || text.indexOf("pending") >= 0)
            clearError();
    }
    // Copies, since the thrown objects are freed when their handlers end.
    std::string message;
    std::string help;
    try {
        reloadSteps(*this);
        return;
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        message = e->getMessage().cString();
        help = e->getPage().cString();
    } catch (NoSuchElementException* e) {
        delete e;
        message = "Config::reload(): unexpected end of a list";
    } catch (const std::exception& e) {
        message = std::string("Config::reload(): ") + e.what();
    } catch (const char* text) {
        message = text != nullptr ? text : "Config::reload(): failed";
    }
    theLog.log(1, emptyString.append("reload(): ")->append(message.c_str()));
    setError(errorLevelError, String(message.c_str()), help.c_str());
}

// Checks one tool in up to three stages: the internal program must be readable, the configured
// path must exist, and the file must be able to run as root. The first and the last are skipped in
// a simulation.
void Config::checkTool(const char* tool, int flags) {
    std::string name = tool;
    bool simulation = getActiveBoolean("simulation");
    if (!simulation && (flags & 1) != 0) {
        std::string internal = getActiveValue((name + "InternalPath").c_str()).cString();
        if (!readable(internal))
            fail("Cannot read the required tool " + internal, "/config/error/" + name + ".html");
    }
    // A slash after a file name makes the system look for a directory, so an existing program
    // would seem missing.
    std::string path = stripTrailingSlashes(getToolPath(tool).cString()).cString();
    if (!pathExists(path))
        fail("The tool " + name + " (" + path + ") does not exist", "/config/tools.html#" + name);
    // Bit 0 marks the outside tools, bit 2 the server's own set-user-id helpers.
    bool outsideTool = (flags & 1) != 0;
    bool helper = (flags & 4) != 0;
    // A helper must be able to run as root in any case, an outside tool only when toolsRunAsRoot
    // is on.
    if (!simulation && ((outsideTool && getActiveBoolean("toolsRunAsRoot")) || helper))
        checkRunAsRoot(path.c_str());
    logText(2, name + " = " + path);
}

// A root-owned file with mode 4750 passes when its group is the server's, and one with 4755 passes
// with any group. Mode 0755 fails: without the set-user-id bit the program runs with the rights of
// its caller.
void Config::checkRunAsRoot(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0)
        fail(std::string("Cannot find ") + path);
    // What root starts runs as root without that bit.
    if (uid == 0)
        return;
    bool groupRuns = (st.st_mode & S_IXGRP) != 0 && static_cast<int>(st.st_gid) == gid;
    bool othersRun = (st.st_mode & S_IXOTH) != 0;
    if (st.st_uid == 0 && (st.st_mode & S_ISUID) != 0 && (groupRuns || othersRun))
        return;
    fail(std::string("Cannot run ") + path + " as root",
         std::string("Try\n<ul>\n<li>run<br>[chown root.") + group.cString() + " " + path +
             "<br>\nchmod 4750 " + path + "]</li></ul>");
}

namespace {
// The entries of a directory except "." and "..". The directory is closed before the
// caller descends: trees that clients make in the spool and the projects may be deeper
// than the descriptors the server may hold at once.
bool entryNames(const char* path, std::vector<std::string>& names) {
    DIR* dir = opendir(path);
    if (dir == nullptr)
        return false;
    // readdir() returns null at the end and on an error alike; only errno tells them apart, so it
    // must be cleared first.
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    // Read before closedir(), which may set errno itself.
    bool complete = errno == 0;
    closedir(dir);
    return complete;
}
} // namespace

// Works out the rights of the given ids from the permission bits and goes down the tree until an
// entry fails. Only one class counts: a file of the user with mode 0460 fails, although its group
// may write. A uid of 0 gets no exception here, so checkAccess() and checkDirectoryAccess() deal
// with it first.
bool Config::readWritable(const char* path, int uid, int gid, int depth) {
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    mode_t bits;
    if (static_cast<int>(st.st_uid) == uid)
        bits = (st.st_mode >> 6) & 7;
    else if (static_cast<int>(st.st_gid) == gid)
        bits = (st.st_mode >> 3) & 7;
    else
        bits = st.st_mode & 7;
    // 6 is read (4) plus write (2): mode 0640 gives the owner 6 and the group 4, so only the owner
    // passes.
    if ((bits & 6) != 6)
        return false;
    // At the depth limit the entries below are not looked at and the answer is yes, which also
    // ends a circle of links.
    if (!S_ISDIR(st.st_mode) || depth <= 0)
        return true;
    std::vector<std::string> names;
    if (!entryNames(path, names))
        return false;
    for (const std::string& name : names) {
        std::string child = std::string(path) + "/" + name;
        if (!readWritable(child.c_str(), uid, gid, depth - 1))
            return false;
    }
    return true;
}

namespace {
// Symbolic links are followed for the directory itself and its entries only, so that
// a link further down can neither lead out of the tree nor around in a circle.
bool ownedBelow(const std::string& path, int uid, int level) {
    struct stat st;
    // Levels 0 and 1 are followed. From level 2 on lstat() looks at the link itself, which must
    // belong to the user but is no directory and so ends the descent.
    int rc = level < 2 ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (rc != 0 || static_cast<int>(st.st_uid) != uid)
        return false;
    if (!S_ISDIR(st.st_mode))
        return true;
    std::vector<std::string> names;
    // An incomplete listing could hide a file of another user, so it counts as a failure.
    if (!entryNames(path.c_str(), names))
        return false;
    for (const std::string& name : names)
        if (!ownedBelow(path + "/" + name, uid, level + 1))
            return false;
    return true;
}
} // namespace

bool Config::ownedBy(const char* path, int uid) {
    return ownedBelow(path, uid, 0);
}

// For a directory the whole tree below it is checked, down to 1024 levels. The error carries the
// chown command to try.
void Config::checkAccess(const char* kind, const char* path) {
    if (uid == 0)
        return;
    if (readWritable(path, uid, gid, 1024))
        return;
    std::string who = user.cString();
    fail("The user " + quoted(who.c_str()) + " cannot read and/or write the " + kind + " " +
             quoted(path),
         "Try\n<ul>\n<li>run<br>[chown " + who + " " + path + "]</li></ul>");
}

// Searches the bytes of the program file for "resmgr" instead of running it. testCdrecordVersion()
// calls this outside a simulation only.
void Config::checkForResMgrPatch(const char* tool) {
    std::string path = getToolPath(tool).cString();
    logText(3, "Config::checkForResMgrPatch " + path);
    std::string bytes;
    if (!readWholeFile(path.c_str(), bytes))
        fail(std::string("Cannot read ") + tool + " (" + path + ")",
             std::string("/config/error/") + tool + ".html");
    // That patch makes cdrecord ask a resource manager for the device, which fails here.
    if (bytes.find("resmgr") != std::string::npos)
        fail(std::string(tool) + " with resmgr patch", "/config/error/resmgrPatch.html");
}

void Config::testMkisofs() {
    Tool tool(getToolPath("mkisofs"), {"-version"});
    std::string line;
    bool found = false;
    while (const char* l = tool.nextLine(0)) {
        // mkisofs may first complain about its start-up file.
        if (!found && strstr(l, ".mkisofsrc") == nullptr) {
            // The loop goes on after the first usable line, so that the output is read to its end
            // before getResult().
            line = l;
            found = true;
        }
    }
    int result = tool.getResult();
    // Also the outcome when the tool printed nothing but complaints about .mkisofsrc.
    if (!found)
        fail("Cannot run mkisofs");
    if (result != 0)
        fail("Error running mkisofs -version");
    logText(3, "Config::testMkisofs(): " + line);
    std::vector<std::string> w = splitWords(line.c_str());
    if (w.size() < 2)
        fail("Cannot get the version of mkisofs");
    // Only the second word is searched: "mkisofs 2.01 (i686)" gives false here and "mkisofs 2.01"
    // as the text.
    mkisofsWithUTF8 = w[1].find("UTF-8") != std::string::npos;
    mkisofsText.assign((w[0] + " " + w[1]).c_str());
}
