// Project descriptions: the project commands a client sent, kept per user so that
// it can load them again in a later connection.
#include "protocol/Server.h"

#include "config/Config.h"
#include "foundation/Descriptor.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "spool/Store.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace {

constexpr size_t maxProjectPath = 4095;

// Creates every missing directory on the way to `path` with mode 0700; errors are
// ignored, the open that follows reports them.
void makeParentDirectories(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

std::string userProjectDirectory(const String& userId) {
    return joinPath(theConfig.getActiveValue("projectsDir").cString(),
                    Server::userPathComponent(userId.cString()).cString());
}

std::string projectPath(const String& userId, const char* name) {
    Server::checkFileName(name);
    std::string path = userProjectDirectory(userId) + "/" + name;
    // Refused rather than cut: a cut name could end in a ".." component.
    if (path.size() > maxProjectPath)
        throw new Exception(emptyString.append("Cannot open ")->append(path.c_str()));
    return path;
}

struct Counts {
    int files = 0;
    int tracks = 0;
    int kilobytes = 0;
};

// Files, tracks and size of the user's spool session that carries the project's
// name; zeros when there is none, or no store (the spool could not be set up).
Counts sessionCounts(const String& userId, const char* name) {
    Counts counts;
    if (Store* store = theStore.load())
        store->getSessionInfo(userId.cString(), name, counts.files, counts.tracks,
                              counts.kilobytes);
    return counts;
}

} // namespace

// "%" starts an escape, so that distinct ids stay distinct: "%" becomes "%25", "/"
// becomes "%2F" and a leading "." becomes "%2E" (no ".", ".." or hidden name). An
// empty id, which would name the parent directory itself, becomes "%00".
String Server::userPathComponent(const char* id) {
    if (*id == '\0')
        return String("%00");
    std::string out;
    for (const char* p = id; *p != '\0'; p++) {
        if (*p == '%')
            out += "%25";
        else if (*p == '/')
            out += "%2F";
        else if (*p == '.' && p == id)
            out += "%2E";
        else
            out += *p;
    }
    return String(out.c_str());
}

void Server::saveProject(const char* name) {
    std::string path = projectPath(userId, name);
    closeProjectFile();
    makeParentDirectories(path);
    projectFile = fopen(path.c_str(), "w");
    if (projectFile == nullptr)
        throw new Exception(emptyString.append("Cannot open ")->append(path.c_str()));
    theLog.log(3, emptyString.append("project ")->append(name)->append(" started"));
}

void Server::loadProject(const char* name) {
    std::string path = projectPath(userId, name);
    FileHandle f(fopen(path.c_str(), "r"));
    if (!f)
        throw new Exception(emptyString.append("Cannot open ")->append(path.c_str()));
    char piece[1024];
    while (fgets(piece, sizeof piece, f.get()) != nullptr) {
        size_t n = strlen(piece);
        if (n > 0 && piece[n - 1] == '\n')
            piece[n - 1] = '\0';
        sendInfo("HINT", "%s", piece);
    }
}

void Server::listProjects() {
    std::string directory = userProjectDirectory(userId);
    DirHandle dir(opendir(directory.c_str()));
    if (!dir)
        throw new Exception(
            emptyString.append("Cannot open the directory ")->append(directory.c_str()));
    while (const dirent* entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        Counts counts = sessionCounts(userId, entry->d_name);
        struct stat info;
        long long mtime = 0;
        if (stat((directory + "/" + entry->d_name).c_str(), &info) == 0)
            mtime = static_cast<long long>(info.st_mtime);
        std::unique_ptr<String> encoded(encodeName(entry->d_name));
        sendInfo("HINT", "%s %d %d %d %lld", encoded->cString(), counts.files, counts.tracks,
                 counts.kilobytes, mtime);
    }
}

bool Server::recordProjectCommand(const char* word) {
    static const char* const recorded[] = {"add", "boot", "medium", "mkdir", "mv", "rm", "type"};
    for (const char* name : recorded) {
        if (strcasecmp(word, name) == 0) {
            fputs(line, projectFile);
            fputc('\n', projectFile);
            sendOK("%s", "");
            return true;
        }
    }
    if (strcasecmp(word, "list") != 0)
        closeProjectFile();
    return false;
}

void Server::closeProjectFile() {
    if (projectFile == nullptr)
        return;
    if (fclose(projectFile) != 0)
        theLog.log(1, emptyString.append("project file not written: ")->append(strerror(errno)));
    projectFile = nullptr;
}

void Server::cmdListProjects(CommandLine&) {
    listProjects();
    sendOK("%s", "");
}

void Server::cmdLoadProject(CommandLine& c) {
    loadProject(c.arg(0));
    sendOK("%s", "");
}

void Server::cmdSaveProject(CommandLine& c) {
    saveProject(c.arg(0));
    sendOK("%s", "");
}

void Server::cmdSetProjectInfo(CommandLine& c) {
    options.projectFrom.assign(c.arg(0));
    options.projectTo.assign(c.arg(1));
    options.projectLabel.assign(c.arg(2));
    options.projectContents.assign(c.arg(3));
    sendOK("%s", "");
}
