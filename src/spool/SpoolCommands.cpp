// The spool session and upload commands, and the listing of server-side files.
#include "protocol/Server.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "spool/MP3Info.h"
#include "spool/OggInfo.h"
#include "spool/Session.h"
#include "spool/Store.h"
#include "spool/WAVInfo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {
// Loads the pointer once, so the value tested for null is the one returned. With no store the
// command ends in an exception instead of a null dereference.
Store& store() {
    Store* s = theStore.load();
    if (s == nullptr)
        throw new Exception("store == NULL");
    return *s;
}

// Only joins the two parts and checks nothing, so each command here runs checkFileName on the
// client's name before calling it.
std::string exportPath(const char* relative) {
    return joinPath(theConfig.getActiveValue("exportDir").cString(), relative);
}

// Both spellings must have the same length, since n is taken from the lower one. The size test
// comes first because size() - n would wrap around for a shorter name. Mixed case matches neither:
// "a.Mp3" counts as no audio file.
bool endsWithEither(const std::string& name, const char* lower, const char* upper) {
    size_t n = strlen(lower);
    return name.size() >= n && (name.compare(name.size() - n, n, lower) == 0 ||
                                name.compare(name.size() - n, n, upper) == 0);
}

// " MP3 " + seconds and the like for audio files; empty for others.
std::string audioText(const std::string& name, const std::string& path) {
    // The header readers report trouble by throwing, and catching it here keeps one damaged file
    // from ending a whole listing.
    try {
        if (endsWithEither(name, ".mp3", ".MP3"))
            return " MP3 " + std::to_string(MP3Info(path.c_str()).playingTime());
        if (endsWithEither(name, ".ogg", ".OGG"))
            return " OGG " + std::to_string(OggInfo(path.c_str()).playingTime());
        if (endsWithEither(name, ".wav", ".WAV"))
            return " WAV " + std::to_string(WAVInfo(path.c_str()).playingTime());
    } catch (Exception* e) {
        // Exceptions are thrown as heap pointers, so the catcher owns this one; the guard frees it
        // on each of the returns below.
        std::unique_ptr<Exception> guard(e);
        // An unreadable header shows as no playing time; the client still sees the type.
        if (endsWithEither(name, ".mp3", ".MP3"))
            return " MP3 0";
        if (endsWithEither(name, ".ogg", ".OGG"))
            return " OGG 0";
        // Only the three audio branches construct a reader that can fail, so what is neither MP3
        // nor Ogg here is WAV.
        return " WAV 0";
    }
    return "";
}

// Links are followed first, so a link to a directory is described as a directory. When the target
// is missing, lstat describes the link itself, which then shows as a file with the link's own
// length. On false the output arguments are left untouched.
bool describe(const std::string& path, bool& directory, long long& size) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && lstat(path.c_str(), &st) != 0)
        return false;
    directory = S_ISDIR(st.st_mode);
    size = static_cast<long long>(st.st_size);
    return true;
}

// Bytes of the regular files below a directory; links are not followed.
long long treeBytes(const std::string& path, int depth) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<long long>(st.st_size);
    // Bounds the recursion: counted from 0 at the top, a directory at depth 256 is still read, one
    // at 257 adds nothing.
    if (!S_ISDIR(st.st_mode) || depth > 256)
        return 0;
    DIR* d = opendir(path.c_str());
    if (d == nullptr)
        return 0;
    // The names are gathered and the directory closed before descending, so the walk holds one
    // directory open at a time, however deep the tree is.
    std::vector<std::string> names;
    while (dirent* entry = readdir(d))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(d);
    long long total = 0;
    for (const std::string& name : names)
        total += treeBytes(path + "/" + name, depth + 1);
    return total;
}

// Builds the reply line shared by list and stat. A file of 1234 bytes playing 215 seconds gives "f
// 1234 ", the encoded name, then " MP3 215"; the audio text brings its own leading blank, so an
// empty one leaves no trailing blank.
std::string entryLine(bool directory, long long size, const char* name, const std::string& audio) {
    std::unique_ptr<String> encoded(Server::encodeName(name));
    return std::string(directory ? "d" : "f") + " " + std::to_string(size) + " " +
           encoded->cString() + audio;
}
} // namespace

// Without a login the owner gets a leading colon, so user "bob" becomes ":bob" and does not share
// sessions with a logged-in "bob".
String Server::sessionOwner() const {
    if (passwordHash.equals("unknown"))
        return String(emptyString.append(":")->append(&userId));
    return userId;
}

void Server::closeSession() {
    // The destructor does the real closing: it ends a conversion, rewrites the info file and
    // unregisters at the store. The pointer is cleared so that a second call does nothing.
    delete session;
    session = nullptr;
}

void Server::putFileStart(const char* name, const char*) {
    session->putFileStart(name);
}

// Sends the reply itself, unlike putFileStart and putFileEnd, whose commands reply after the call.
void Server::putFileContinue(InputStream* stream, int size) {
    session->putFileContinue(stream, size);
    sendOK("file continued");
}

void Server::putFileEnd(int mode, int mtime) {
    session->putFileEnd(mode, mtime);
}

void Server::cmdNewSession(CommandLine& c) {
    bool isNew = strcasecmp(c.word, "newSession") == 0;
    bool loggedIn = !passwordHash.equals("unknown");
    // A connection without a login gets the numbered name even if it sent one; a logged-in one
    // gets it only when it sent none. Session number 7 gives "0007".
    bool automatic = !loggedIn || c.n == 0;
    char number[16];
    snprintf(number, sizeof number, "%04d", sessionNumber);
    String owner = sessionOwner();
    const char* name = automatic ? number : c.arg(0);

    // The old session must be closed before the new one is made, because both may have the same ID
    // and so the same directory. If creation then throws, the connection is left with no session
    // rather than a dangling pointer.
    closeSession();
    session = store().createSession(this, owner.cString(), name, isNew);
    const String& id = session->getID();
    // The previous automatic session is dropped only after its successor exists, and not when the
    // IDs are equal, since that would remove the directory just opened. A failed removal is logged
    // and does not fail the command.
    if (autoSessionPath != nullptr && !autoSessionPath->equals(id)) {
        try {
            store().removeSession(autoSessionPath->cString());
        } catch (Exception* e) {
            std::unique_ptr<Exception> guard(e);
            theLog.log(3, emptyString.append("removeSession: ")->append(e->getMessage()));
        }
    }
    delete autoSessionPath;
    // Only automatic sessions are remembered for removal; a named one stays in the spool when the
    // next session is opened.
    autoSessionPath = automatic ? new String(id) : nullptr;

    if (!isNew) {
        sendInfo("HINT", "files %d", session->getFiles());
        sendInfo("HINT", "tracks %d", session->getTracks());
    }
    options.reset();
    // The argument becomes the volume ID even where the session itself got a numbered name. This
    // has to follow the reset, which would otherwise discard it.
    if (c.n == 1)
        options.volumeID.assign(c.arg(0));
    sessionOpenTime = time(nullptr);
    sendOK("%s", "");
}

void Server::cmdCloseSession(CommandLine&) {
    closeSession();
    sendOK("%s", "");
}

void Server::cmdGetSessionInfo(CommandLine& c) {
    // The size is fetched because the store call fills all three figures, but only files and
    // tracks are reported.
    int files = 0, tracks = 0, sizeKB = 0;
    store().getSessionInfo(sessionOwner().cString(), c.arg(0), files, tracks, sizeKB);
    sendInfo("HINT", "files %d", files);
    sendInfo("HINT", "tracks %d", tracks);
    sendOK("%s", "");
}

void Server::cmdListSessions(CommandLine&) {
    // The store is given the array's capacity, so a reply lists at most 100 sessions. Each name is
    // a heap array that this loop frees after sending it.
    constexpr int maxNames = 100;
    char* names[maxNames];
    int count = store().listSessions(sessionOwner().cString(), names, maxNames);
    for (int i = 0; i < count; i++) {
        sendInfo("HINT", "%s", names[i]);
        delete[] names[i];
    }
    sendOK("%s", "");
}

// The counter is only reported; it wraps like the unsigned figure of the connection record.
static int addBytes(int total, int size) {
    // Adding as unsigned avoids signed overflow, which is undefined: 2147483647 plus 1 becomes
    // -2147483648.
    return static_cast<int>(static_cast<unsigned>(total) + static_cast<unsigned>(size));
}

void Server::cmdPutFile(CommandLine& c) {
    int size = c.number(1);
    int mode = c.number(2);
    int mtime = c.number(3);
    checkFileName(c.arg(0));
    // Counts the announced size before the upload runs, so bytes of a file the session then
    // refuses are included.
    bytesReceived = addBytes(bytesReceived, size);
    session->putFile(c.arg(0), in, size, mode, mtime);
    sendOK("file stored");
}

void Server::cmdPutFileStart(CommandLine& c) {
    checkFileName(c.arg(0));
    putFileStart(c.arg(0), c.n == 2 ? c.arg(1) : "");
    sendOK("file created");
}

void Server::cmdPutFileContinue(CommandLine& c) {
    int size = c.number(0);
    bytesReceived = addBytes(bytesReceived, size);
    // No sendOK here, as putFileContinue has already replied; a second reply would put the client
    // out of step.
    putFileContinue(in, size);
}

void Server::cmdPutFileEnd(CommandLine& c) {
    putFileEnd(c.number(0), c.number(1));
    sendOK("file closed");
}

void Server::cmdPutTrack(CommandLine& c) {
    const char* type = c.arg(0);
    int size = c.number(1);
    // All checks come before any data is read.
    bool mp3 = strcasecmp(type, "mp3") == 0;
    bool ogg = strcasecmp(type, "ogg") == 0;
    if ((mp3 || ogg || strcasecmp(type, "wav") == 0) &&
        !theConfig.getActiveBoolean("audioCDSupport"))
        throw new Exception("no audio CD support");
    if (mp3 && !theConfig.getActiveBoolean("MP3decoding"))
        throw new Exception("no MP3 decoding");
    if (ogg && !theConfig.getActiveBoolean("oggDecoding"))
        throw new Exception("no ogg decoding");
    bytesReceived = addBytes(bytesReceived, size);
    // A "continue" piece starts no item, so its bytes are appended to the current one; this is how
    // a track arrives in several commands.
    if (strcmp(type, "continue") != 0) {
        try {
            session->newTrack(type, false);
        } catch (Exception*) {
            // The command line was fine, so the client sends the piece: take it.
            if (size > 0)
                in->skip(size);
            // Rethrows the same pointer, so ownership passes to the outer handler and nothing is
            // freed here.
            throw;
        }
        if (strcmp(type, "inf") == 0)
            options.cdText = true;
    }
    session->putTrack(in, size);
    sendOK("file stored");
}

void Server::cmdPutDummy(CommandLine& c) {
    // The size in 64 bits: a placeholder may stand for a file of 4 GiB and more.
    char* end = nullptr;
    // Overflow shows only in errno, which strtoll does not clear on success, so it is zeroed
    // first. The end pointer catches the rest: no digits at all, or trailing text as in "12x".
    errno = 0;
    long long size = strtoll(c.arg(1), &end, 10);
    if (end == c.arg(1) || *end != '\0' || errno != 0 || size < 0)
        throw new Exception("%s", errorInCommand);
    int mode = c.number(2);
    int mtime = c.number(3);
    const char* text = c.arg(4);
    long long textLength = static_cast<long long>(strlen(text));
    // The file must exceed the text by at least 20 bytes: a text of 30 needs a size of 50 or more.
    // Texts over 1024 bytes are refused at any size.
    if (textLength + 20 > size || textLength > 1024)
        throw new Exception("%s", errorInCommand);
    requireSession();
    checkFileName(c.arg(0));
    std::unique_ptr<String> encoded(encodeName(text));
    // For size 5000 the marker is "///... 5000 ", the encoded text and " *". The number is the
    // full length of the placeholder file, the same value passed to putDummy.
    std::string marker = "///... " + std::to_string(size) + " " + encoded->cString() + " *";
    session->putDummy(c.arg(0), marker.c_str(), size, mode, mtime);
    sendOK("dummy created");
}

void Server::cmdLinkFile(CommandLine& c) {
    checkFileName(c.arg(0));
    checkFileName(c.arg(1));
    // Trailing slashes go first, so that the part after the last slash below is a real name and
    // not empty.
    std::string source = stripTrailingSlashes(exportPath(c.arg(0)).c_str()).cString();
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) {
        size_t slash = source.rfind('/');
        std::string last = slash == std::string::npos ? source : source.substr(slash + 1);
        // This one name has a fallback in binDir, whatever directory the client put before it;
        // other missing files are an error.
        if (last != "MD5Verify.jar")
            throw new Exception(emptyString.append("The file ")
                                    ->append(c.arg(0))
                                    ->append(" does not exist on the server"));
        source = joinPath(theConfig.getActiveValue("binDir").cString(), "MD5Verify.jar");
    }
    session->linkFile(source.c_str(), c.arg(1));
    // The checksums are computed from the server-side source but sent under the name the file has
    // in the session, and they go out before the final OK.
    if (c.n == 3 && strcasecmp(c.arg(2), "md5") == 0)
        sendChecksums(source.c_str(), stripTrailingSlashes(c.arg(1)).cString());
    sendOK("file linked");
}

void Server::cmdLinkTrack(CommandLine& c) {
    checkFileName(c.arg(0));
    std::string source = exportPath(c.arg(0));
    struct stat st {};
    // stat follows links, so a link whose target is gone is reported as missing too.
    if (stat(source.c_str(), &st) != 0)
        throw new Exception(emptyString.append("Track ")->append(c.arg(0))->append(
            " does not exist on the server"));
    session->linkTrack(source.c_str(), c.arg(1));
    sendOK("track linked");
}

void Server::cmdMkdir(CommandLine& c) {
    // The mode (argument 1) is checked but not applied.
    checkFileName(c.arg(0));
    session->makeDirectory(c.arg(0), c.number(2));
    sendOK("directory created");
}

void Server::cmdRemove(CommandLine& c) {
    checkFileName(c.arg(0));
    session->removeFile(c.arg(0));
    sendOK("file removed");
}

void Server::cmdList(CommandLine& c) {
    checkFileName(c.arg(0));
    std::string dir = exportPath(c.arg(0));
    DIR* d = opendir(dir.c_str());
    // opendir fails for a missing or unreadable directory as well, and the client gets the same
    // text for each.
    if (d == nullptr)
        throw new Exception("not a directory");
    std::vector<std::string> names;
    while (dirent* entry = readdir(d))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(d);
    for (const std::string& name : names) {
        std::string path = dir + "/" + name;
        bool directory = false;
        long long size = 0;
        // An entry that vanished since the directory was read is left out, and the listing goes
        // on.
        if (!describe(path, directory, size))
            continue;
        std::string audio = directory ? "" : audioText(name, path);
        sendInfo("HINT", "%s", entryLine(directory, size, name.c_str(), audio).c_str());
    }
    sendOK("list done");
}

void Server::cmdStat(CommandLine& c) {
    checkFileName(c.arg(0));
    std::string path = exportPath(c.arg(0));
    bool directory = false;
    long long size = 0;
    if (!describe(path, directory, size))
        throw new Exception(emptyString.append("The file ")
                                ->append(c.arg(0))
                                ->append(" does not exist on the server"));
    std::string extra;
    // Rounded up to whole KB: 1 and 1024 bytes both give 1, 1025 gives 2, an empty tree 0.
    if (directory)
        extra = " treeSizeKB " + std::to_string((treeBytes(path, 0) + 1023) / 1024);
    else
        extra = audioText(path, path);
    // The name goes back as the client sent it, without the export directory in front.
    sendInfo("HINT", "%s", entryLine(directory, size, c.arg(0), extra).c_str());
    sendOK("%s", "");
}
