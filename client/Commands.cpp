#include "Commands.h"

#include "ArgumentEncoding.h"
#include "ClientError.h"
#include "LocalTree.h"
#include "ServerLink.h"
#include "Uploader.h"

#include <cstdio>
#include <ctime>
#include <sstream>

namespace {
// Every problem of the local tree is named before anything goes to the server.
void refuseProblems(const LocalTree& tree) {
    if (tree.problems.empty())
        return;
    for (size_t i = 0; i + 1 < tree.problems.size(); ++i)
        fprintf(stderr, "qvb: %s\n", tree.problems[i].c_str());
    throw ClientError(tree.problems.back());
}

void flag(ServerLink& link, bool on, const char* command) {
    if (on)
        link.must(command);
}

// Sends the options of a data disc; a refused one ends the command before the upload.
void sendBurnOptions(ServerLink& link, const BurnRequest& r) {
    if (!r.medium.empty())
        link.must("setMedium " + ServerLink::arg(r.medium));
    if (r.speed > 0)
        link.must("setSpeed " + std::to_string(r.speed));
    if (r.copies != 1)
        link.must("setCopies " + std::to_string(r.copies));
    flag(link, r.verify, "setVerify");
    if (!r.volumeId.empty())
        link.must("setVolumeID " + ServerLink::arg(r.volumeId));
    flag(link, r.joliet, "setJoliet");
    flag(link, r.rockRidge, "setRockRidge");
    flag(link, r.hfs, "setHFS");
    if (!r.bootImage.empty())
        link.must("setBootImage " + ServerLink::arg(r.bootImage));
    flag(link, r.close, "setCloseCD");
    flag(link, r.dao, "setDAO");
    flag(link, r.overburn, "setOverburn");
    flag(link, r.simulate, "setLaserOff");
    if (!r.key.empty())
        link.must("setAcceptKey " + ServerLink::arg(r.key));
    if (!r.writer.empty())
        link.must("setWriter " + ServerLink::arg(r.writer));
}

// The greeting says how many MB one session may hold; more is refused only after its
// data has been sent, so a tree that cannot fit is refused here.
void checkSessionLimit(ServerLink& link, off_t bytes) {
    std::string limit = link.capability("maxMBTransferPerProject");
    if (limit.empty())
        return;
    long long mb = std::atoll(limit.c_str());
    if (mb > 0 && bytes > mb * 1024LL * 1024LL)
        throw ClientError("the files take " + formatBytes(static_cast<double>(bytes)) +
                          ", more than the " + limit + " MB a session may hold on this server");
}

int finishJob(Progress& progress, ServerLink& link, const ServerReply& reply,
              const std::string& what) {
    if (reply.ok) {
        progress.finish(true, reply.text.empty() ? what + " done" : reply.text);
        link.quit();
        return 0;
    }
    progress.finish(false, reply.text);
    if (link.cancelSent())
        throw ClientError("cancelled: " + reply.text, exitInterrupted);
    serverRefused(what + " failed", reply.text);
}
} // namespace

int runBurn(const Invocation& how, const BurnRequest& request) {
    LocalTree tree = walkTree(request.paths);
    refuseProblems(tree);
    if (tree.entries.empty())
        throw ClientError("nothing to burn: the paths hold no files", exitUsage);
    Progress progress(how.mode, stdout);
    ServerLink link(how.settings, &progress);
    link.login();
    link.must("newSession");
    sendBurnOptions(link, request);
    bool localUpload = how.settings.localUpload && link.connection().loopback();
    off_t sent = 0;
    for (const TreeEntry& e : tree.entries)
        if (!(localUpload && e.size >= Uploader::localThreshold))
            sent += e.size;
    checkSessionLimit(link, sent);
    Uploader uploader(link, progress, how.settings.localUpload);
    uploader.upload(tree);
    JobWatcher watcher(link, progress, how.answers);
    std::string line = "burnSession";
    if (request.multi)
        line += " multi";
    if (request.offline)
        line += " offline";
    ServerReply reply = watcher.run(line);
    return finishJob(progress, link, reply, "burning");
}

int runProjects(const Invocation& how) {
    ServerLink link(how.settings);
    link.login();
    ServerReply reply = link.command("listProjects");
    // A user who never saved a project has no directory for them yet.
    if (!reply.ok && reply.text.rfind("Cannot open the directory ", 0) != 0)
        serverRefused("the server refused \"listProjects\"", reply.text);
    bool json = how.mode == Progress::Mode::json;
    for (const ServerLine& line : reply.lines) {
        if (line.tag != "HINT")
            continue;
        std::istringstream words(line.text);
        std::string name;
        long files = 0, tracks = 0, kb = 0, mtime = 0;
        if (!(words >> name >> files >> tracks >> kb >> mtime))
            throw ClientError("the server sent garbage: \"" + line.text + "\"", exitConnection);
        name = decodeName(name);
        if (json) {
            nlohmann::json object = {{"event", "project"}, {"name", name}, {"files", files},
                                     {"tracks", tracks},   {"kbytes", kb}, {"mtime", mtime}};
            printf("%s\n",
                   object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        } else {
            char when[32] = "-";
            time_t t = mtime;
            tm local{};
            if (mtime > 0 && localtime_r(&t, &local) != nullptr)
                strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
            printf("%-30s %6ld files %4ld tracks %10ld kB  %s\n", name.c_str(), files, tracks, kb,
                   when);
        }
    }
    link.quit();
    return 0;
}

int runPasswd(const Invocation& how, const std::string& newPasswordFile) {
    if (how.settings.user.empty())
        throw ClientError("passwd needs a user: --user, QVB_USER or \"user\" in the configuration",
                          exitUsage);
    ServerLink link(how.settings);
    link.login();
    std::string first, second;
    if (!newPasswordFile.empty()) {
        Settings fromFile;
        fromFile.passwordFile = newPasswordFile;
        first = second = obtainPassword(fromFile, "");
    } else {
        first = askTerminal("New password: ", true);
        second = askTerminal("Repeat the new password: ", true);
    }
    if (first != second)
        throw ClientError("the two passwords differ; nothing was changed");
    if (first.empty())
        throw ClientError("an empty password is not allowed; nothing was changed");
    link.must("changePassword " + ServerLink::arg(first));
    printf("The password of %s on %s was changed.\n", how.settings.user.c_str(),
           link.connection().address().c_str());
    link.quit();
    return 0;
}

int runAccountNew(const Invocation& how, const std::string& id, const std::string& email) {
    Settings anonymous = how.settings;
    anonymous.user.clear();
    ServerLink link(anonymous);
    link.must("newAccount " + ServerLink::arg(id) + " " + ServerLink::arg(email));
    printf("The account %s was made; its password was mailed to %s.\n", id.c_str(), email.c_str());
    link.quit();
    return 0;
}
