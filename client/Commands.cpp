/*
 * Carries out the client's subcommands, one run function each, which return 0 or throw a
 * ClientError. Burning files, audio tracks or an image follows one path: the local files are
 * checked before the server is contacted, then come login, "newSession", the options, the size
 * check, the upload and at last burnUploaded, which starts the job. Making or reading an image
 * ends instead with a download into an ImageFile, committed only after the server's OK. Copying
 * and blanking open no session, and the account, project and status commands only ask and print.
 */
#include "Commands.h"

#include "ArgumentEncoding.h"
#include "CdText.h"
#include "ClientError.h"
#include "Connection.h"
#include "ImageFile.h"
#include "LocalTree.h"
#include "ServerChoice.h"
#include "ServerLink.h"
#include "Uploader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Every problem of the local tree is named before anything goes to the server.
void refuseProblems(const LocalTree& tree) {
    // All problems but the last are printed here and the last one travels in the exception, so
    // each is shown once. With one problem the loop does not run.
    if (tree.problems.empty())
        return;
    for (size_t i = 0; i + 1 < tree.problems.size(); ++i)
        fprintf(stderr, "qvb: %s\n", tree.problems[i].c_str());
    throw ClientError(tree.problems.back());
}

// Sends the command only when the option is on. Nothing is sent for an option that is off, so the
// server's own default then holds.
void flag(ServerLink& link, bool on, const char* command) {
    if (on)
        link.must(command);
}

// Sends the options of a data disc; a refused one ends the command before the upload.
void sendBurnOptions(ServerLink& link, const BurnRequest& r) {
    // An empty text, a speed of 0 and a single copy mean "not given" and send nothing. Each
    // command sent goes through must(), so the first refusal ends the run.
    if (!r.medium.empty())
        link.must("setMedium " + ServerLink::arg(r.medium));
    if (r.speed > 0)
        link.must("setSpeed " + std::to_string(r.speed));
    if (r.copies != 1)
        link.must("setCopies " + std::to_string(r.copies));
    // "verify=2" in the greeting: the user may choose, and verifying is the default.
    flag(link, r.verify == 1 || (r.verify < 0 && link.capability("verify") == "2"), "setVerify");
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
}

// The greeting says how many MB one session may hold; more is refused only after its
// data has been sent (or linked), so a tree that cannot fit is refused here.
void checkSessionLimit(ServerLink& link, off_t bytes) {
    std::string limit = link.capability("maxMBTransferPerProject");
    if (limit.empty())
        return;
    // Text that is not a number gives 0, which like a negative value counts as no limit. For "700"
    // the bound is 700 * 1024 * 1024 = 734003200 bytes; a tree of exactly that size still passes.
    long long mb = std::atoll(limit.c_str());
    if (mb > 0 && bytes > mb * 1024LL * 1024LL)
        throw ClientError("the files take " + formatBytes(static_cast<double>(bytes)) +
                          ", more than the " + limit + " MB a session may hold on this server");
}

// Declared ahead because the functions below use them before their definitions, which stand in
// later unnamed namespaces. Within one source file these are all the same namespace, so
// declaration and definition match.
int burnUploaded(const Invocation& how, Progress& progress, ServerLink& link,
                 const BurnRequest& request);
// Whether the server says it runs in simulation mode (false when it cannot be asked).
bool serverSimulates(const Settings& settings);

// Common end of the jobs that burn, copy or blank. The progress display is closed on both paths
// before anything else is reported. Nothing is returned after serverRefused, so this relies on
// that call never coming back.
int finishJob(Progress& progress, ServerLink& link, const JobWatcher& watcher,
              const ServerReply& reply, const std::string& what) {
    if (reply.ok) {
        progress.finish(true, watcher.successText(reply.text), reply.text);
        link.quit();
        return 0;
    }
    progress.finish(false, reply.text);
    // A failure after a cancel request is reported as the cancellation, with status 130 instead of
    // the one for a refusal. A job that still ended with OK has already returned 0 above.
    if (link.cancelSent())
        throw ClientError("cancelled: " + reply.text, exitInterrupted);
    serverRefused(what + " failed", watcher.failureText(reply.text));
}
} // namespace

int runBurn(const Invocation& how, const BurnRequest& request) {
    // The tree is walked and judged before the link is made, so an unreadable file or an empty
    // selection costs no connection and leaves no session behind.
    LocalTree tree = walkTree(request.paths);
    refuseProblems(tree);
    if (tree.entries.empty())
        throw ClientError("nothing to burn: the paths hold no files", exitUsage);
    Progress progress(how.mode, stdout);
    ServerLink link(how.settings, &progress);
    link.login();
    link.must("newSession");
    sendBurnOptions(link, request);
    // A file the server links instead of receiving counts against the session all the same.
    off_t held = 0;
    for (const TreeEntry& e : tree.entries)
        held += e.size;
    checkSessionLimit(link, held);
    // Runs after the size check, so a tree that is too big is refused before any of its data is
    // sent.
    Uploader uploader(link, progress, how.settings.localUpload);
    uploader.upload(tree);
    return burnUploaded(how, progress, link, request);
}

namespace {
// A local file that must be readable before anything is sent.
TreeEntry localFile(const std::string& path) {
    // Walks the path like a tree of its own, so a single file gets the same checks as those of a
    // burn. A directory, or a path that yields no entry or several, is a usage error.
    LocalTree single = walkTree({path});
    refuseProblems(single);
    if (single.entries.size() != 1 || single.entries[0].directory)
        throw ClientError(path + ": not a file", exitUsage);
    return single.entries[0];
}

// Appends the file to the current track with "putTrack": the first piece with the
// type, the rest as "continue", each within what one command can announce.
void putTrack(ServerLink& link, Progress& progress, const std::string& type, const TreeEntry& file,
              off_t before) {
    int fd = open(file.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw ClientError("cannot read " + file.local + ": " + strerror(errno));
    // The callback captures nothing and gets its data through the void pointer. `before` is what
    // earlier tracks have sent, so the progress runs on over all tracks instead of starting again
    // with each.
    struct Context {
        Progress* progress;
        off_t base;
    } context{&progress, before};
    try {
        // A file of 2.5 GiB goes out as "putTrack iso 1073741824", "putTrack continue 1073741824"
        // and "putTrack continue 536870912".
        constexpr off_t piece = 1 << 30;
        off_t offset = 0;
        // The test stands at the end so that an empty file is still announced once, with size 0.
        do {
            off_t size = std::min(piece, file.size - offset);
            link.send("putTrack " + (offset == 0 ? type : std::string("continue")) + " " +
                      std::to_string(size));
            // Must be set before sendFile runs: the callback adds the bytes of the current piece
            // to it.
            context.base = before + offset;
            link.connection().sendFile(
                fd, offset, size,
                [](void* c, off_t bytes) {
                    auto* ctx = static_cast<Context*>(c);
                    ctx->progress->advance(static_cast<double>(ctx->base + bytes));
                },
                &context);
            // Each piece is answered before the next is announced, so a refusal stops the upload
            // at that piece.
            ServerReply reply = link.readReply();
            if (!reply.ok)
                serverRefused("upload of " + file.local + " failed", reply.text);
            offset += size;
        } while (offset < file.size);
    } catch (...) {
        // The descriptor is a plain int that nothing else closes, so each way out by exception has
        // to pass here.
        close(fd);
        throw;
    }
    close(fd);
}

std::string lower(std::string text) {
    // The cast to unsigned char is needed: tolower is undefined for the negative values a plain
    // char can have in a UTF-8 name.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string audioType(const std::string& path) {
    // Goes by the name alone and does not open the file. "Song.MP3" gives "mp3". A dot in a
    // directory name does no harm: "a.b/c" gives "b/c", which is refused.
    size_t dot = path.rfind('.');
    std::string ending = dot == std::string::npos ? "" : lower(path.substr(dot + 1));
    if (ending == "wav" || ending == "mp3" || ending == "ogg")
        return ending;
    throw ClientError(path + ": not a WAV, MP3 or Ogg file (by its name)", exitUsage);
}

// Starts the job on the session that the caller has filled. The number of copies already went to
// the server with the options; here the watcher is told as well. With both flags set the command
// reads "burnSession multi offline".
int burnUploaded(const Invocation& how, Progress& progress, ServerLink& link,
                 const BurnRequest& request) {
    JobWatcher watcher(link, progress, how.answers);
    watcher.setCopies(request.copies);
    std::string line = "burnSession";
    if (request.multi)
        line += " multi";
    if (request.offline)
        line += " offline";
    ServerReply reply = watcher.run(line);
    return finishJob(progress, link, watcher, reply, "burning");
}

// Sets the field of track N for every "N=TEXT" of `given`.
void overrideTracks(const std::vector<std::string>& given, const char* option, CdText& text,
                    std::string CdText::Fields::*field) {
    for (const std::string& g : given) {
        // The first "=" splits, so the text itself may contain more of them. For "3=Intro" the
        // number must end exactly at position 1; "3x=Intro" is refused because strtol stops too
        // early, and "=Intro" because n stays 0.
        size_t equals = g.find('=');
        char* end = nullptr;
        long n = equals == std::string::npos ? 0 : std::strtol(g.c_str(), &end, 10);
        if (equals == std::string::npos || end != g.c_str() + equals || n < 1 ||
            static_cast<size_t>(n) > text.tracks.size())
            throw ClientError(std::string(option) + " \"" + g +
                                  "\": give N=TEXT with N from 1 to " +
                                  std::to_string(text.tracks.size()),
                              exitUsage);
        // Tracks count from 1 for the user and from 0 here. A later entry for the same track
        // replaces an earlier one, and "3=" clears what the tag said.
        text.tracks[static_cast<size_t>(n - 1)].*field = g.substr(equals + 1);
    }
}

// The CD-TEXT of the tracks: their tags, then what the command line says.
CdText cdTextFor(const BurnRequest& request) {
    // One entry per path, in the order of the command line. runAudio uses the same index for its
    // tracks, so the two lists must stay in step.
    std::vector<CdText::Tags> tags;
    for (const std::string& path : request.paths)
        tags.push_back(CdText::tagsOf(path));
    CdText text = CdText::fromTags(tags);
    if (!request.title.empty())
        text.album.title = request.title;
    if (!request.performer.empty())
        text.album.performer = request.performer;
    // Comes after fromTags, so a performer given for one track does not change the album
    // performer, which was derived from the tags.
    overrideTracks(request.trackTitles, "--track-title", text, &CdText::Fields::title);
    overrideTracks(request.trackPerformers, "--track-performer", text, &CdText::Fields::performer);
    return text;
}
} // namespace

int runAudio(const Invocation& how, const BurnRequest& request) {
    std::vector<std::pair<std::string, TreeEntry>> tracks;
    off_t total = 0;
    // Every name and file is checked before the server is contacted, so a bad last track does not
    // surface after the others were sent.
    for (const std::string& path : request.paths) {
        std::string type = audioType(path);
        tracks.push_back({type, localFile(path)});
        total += tracks.back().second.size;
    }
    CdText text = cdTextFor(request);
    Progress progress(how.mode, stdout);
    ServerLink link(how.settings, &progress);
    link.login();
    if (!link.hasCapability("audioCDSupport"))
        throw ClientError("the server at " + link.connection().address() + " makes no audio CDs",
                          exitServer);
    // All tracks are checked against the server's decoders before the session is opened. WAV files
    // need no decoder and pass.
    for (const auto& [type, file] : tracks) {
        if ((type == "mp3" && !link.hasCapability("mp3")) ||
            (type == "ogg" && !link.hasCapability("ogg")))
            throw ClientError(file.local + ": the server does not decode " + type +
                                  " files; its administrator turns that on with " +
                                  (type == "mp3" ? "MP3decoding (mpg123" : "oggDecoding (ogg123") +
                                  " installed) on the General page of http://" +
                                  link.connection().address() + "/config/",
                              exitServer);
    }
    link.must("newSession");
    sendBurnOptions(link, request);
    checkSessionLimit(link, total);
    progress.phase("upload", static_cast<double>(total), std::to_string(tracks.size()) + " tracks");
    off_t before = 0;
    for (size_t i = 0; i < tracks.size(); i++) {
        const auto& [type, file] = tracks[i];
        putTrack(link, progress, type, file, before);
        // The track's information follows it: the server keeps it beside the track.
        if (!text.empty()) {
            // Once any text exists each track gets its file, even a track without texts of its
            // own. infFile counts from 0.
            std::string inf = text.infFile(i);
            // The size is that of the finished text in bytes, and exactly those bytes follow the
            // command with no line end added.
            link.send("putTrack inf " + std::to_string(inf.size()));
            link.connection().write(inf);
            ServerReply reply = link.readReply();
            if (!reply.ok)
                serverRefused("the CD-TEXT of " + file.local + " was refused", reply.text);
        }
        // Only the track's own bytes count, since the total of the phase leaves out the
        // information files too.
        before += file.size;
        progress.advance(static_cast<double>(before));
        progress.event("track", {{"name", file.local},
                                 {"type", type},
                                 {"size", file.size},
                                 {"title", text.tracks[i].title},
                                 {"performer", text.tracks[i].performer}});
    }
    return burnUploaded(how, progress, link, request);
}

int runImage(const Invocation& how, const BurnRequest& request) {
    if (request.paths.size() != 1)
        throw ClientError("image takes one image file", exitUsage);
    TreeEntry image = localFile(request.paths[0]);
    Progress progress(how.mode, stdout);
    ServerLink link(how.settings, &progress);
    link.login();
    link.must("newSession");
    sendBurnOptions(link, request);
    checkSessionLimit(link, image.size);
    progress.phase("upload", static_cast<double>(image.size), image.local);
    putTrack(link, progress, "iso", image, 0);
    return burnUploaded(how, progress, link, request);
}

int runIso(const Invocation& how, const BurnRequest& request, const std::string& output,
           off_t dummyThreshold) {
    LocalTree tree = walkTree(request.paths);
    refuseProblems(tree);
    if (tree.entries.empty())
        throw ClientError("nothing to put into the image: the paths hold no files", exitUsage);
    // Made after the local checks but before the connection, so an output that fails here costs no
    // upload.
    ImageFile out(output);

    Progress progress(how.mode, stdout);
    ServerLink link(how.settings, &progress);
    link.login();
    link.must("newSession");
    sendBurnOptions(link, request);
    // Big files become placeholders named by their number here.
    std::map<std::string, const TreeEntry*> dummies;
    // A second tree for the uploader, holding the directories and the small files. The data of the
    // root directory is copied by hand because it is not among the entries.
    LocalTree sent;
    sent.singleDirectory = tree.singleDirectory;
    sent.rootMode = tree.rootMode;
    sent.rootMtime = tree.rootMtime;
    off_t sentBytes = 0;
    for (const TreeEntry& e : tree.entries) {
        // A file of exactly the threshold already becomes a placeholder. It is then counted
        // neither in sentBytes nor in the session check, as its data never goes to the server.
        if (!e.directory && e.size >= dummyThreshold) {
            std::string id = "qvb" + std::to_string(dummies.size() + 1);
            // Points into tree.entries, so tree must not change or go away until the image is
            // complete.
            dummies[id] = &e;
            continue;
        }
        sent.entries.push_back(e);
        sent.totalBytes += e.size;
        sentBytes += e.size;
        if (!e.directory)
            ++sent.files;
    }
    checkSessionLimit(link, sentBytes);
    // Placeholders first: a directory's time is set after everything in it is there.
    for (const auto& [id, e] : dummies)
        link.must("putDummy " + ServerLink::arg(e->name) + " " + std::to_string(e->size) + " " +
                  octalMode(e->mode) + " " + std::to_string(e->mtime) + " " + id);
    // Takes false where runBurn passes the user's localUpload setting, so that setting has no
    // effect on an image.
    Uploader uploader(link, progress, false);
    uploader.upload(sent);

    // The total is 100 because this phase advances by the server's percent hints; the download
    // phase counts bytes instead.
    progress.phase("image", 100);
    std::vector<char> buffer(1 << 20);
    bool downloading = false;
    ServerReply reply = link.command(
        "createImage",
        [&](const ServerLine& line) {
            // The image may begin with sectors or with a placeholder, so either starts the
            // download phase. The total of 0 is used because the size is not known at this point.
            if (line.code == 701 || line.code == 702) {
                if (!downloading) {
                    progress.phase("download", 0);
                    downloading = true;
                }
            }
            if (line.code == 701) {
                out.write(line.data.data(), line.data.size());
                progress.advance(static_cast<double>(out.size()));
            } else if (line.code == 702) {
                // "SIZE ID ": the placeholder's sectors are ours to fill with the file.
                std::istringstream words(line.text);
                long long size = 0;
                std::string id;
                // If the line cannot be parsed, id stays empty. No placeholder has an empty name,
                // so the lookup fails and the line is refused.
                words >> size >> id;
                auto found = dummies.find(decodeName(id));
                // The size must be the one announced with "putDummy"; another size would shift
                // everything that follows in the image.
                if (found == dummies.end() || found->second->size != size)
                    throw ClientError("the server sent an unknown placeholder \"" + line.text +
                                          "\"",
                                      exitConnection);
                const TreeEntry& e = *found->second;
                int in = open(e.local.c_str(), O_RDONLY | O_CLOEXEC);
                if (in < 0)
                    throw ClientError("cannot read " + e.local + ": " + strerror(errno));
                off_t done = 0;
                // Writes exactly the announced number of bytes. A file that has grown since is cut
                // there, and one that has shrunk gives n == 0 and ends the command, since the
                // sectors after it have fixed places.
                while (done < e.size) {
                    ssize_t n = pread(in, buffer.data(),
                                      std::min<off_t>(buffer.size(), e.size - done), done);
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0) {
                        close(in);
                        throw ClientError(e.local + " changed while the image was made");
                    }
                    out.write(buffer.data(), static_cast<size_t>(n));
                    done += n;
                }
                close(in);
                // The image keeps whole sectors.
                out.padToSector();
                progress.advance(static_cast<double>(out.size()));
            } else if (line.tag == "HINT" && line.text.rfind("percentDone", 0) == 0 &&
                       !downloading) {
                // 11 is the length of "percentDone"; atof skips the blank, so "percentDone 42.5"
                // gives 42.5. Once the download has begun hints are ignored, as a percentage would
                // be taken for a byte count.
                progress.advance(std::atof(line.text.c_str() + 11));
            }
        },
        true);
    if (!reply.ok) {
        progress.finish(false, reply.text);
        if (link.cancelSent())
            throw ClientError("cancelled: " + reply.text, exitInterrupted);
        serverRefused("the image failed", reply.text);
    }
    // Stands before the success message, so a failure to complete the file is not announced as a
    // finished image.
    out.commit();
    progress.finish(true, output + ": " + formatBytes(static_cast<double>(out.size())));
    link.quit();
    return 0;
}

int runRead(const Invocation& how, const BurnRequest& request, const std::string& output) {
    // An output that cannot be written is named before the disc is read.
    ImageFile out(output);
    Progress progress(how.mode, stdout);
    ServerLink link(how.settings, &progress);
    link.login();
    link.must("newSession");
    // A server without the download would read the disc for nothing.
    ServerReply probe = link.command("getImage");
    // Only this exact reply shows that the command is missing. Any other refusal is expected, as
    // the new session has nothing to send yet, and proves that the server knows the command.
    if (!probe.ok && probe.text == "unknown command")
        throw ClientError("the server at " + link.connection().address() +
                              " cannot send images back (it has no \"getImage\")",
                          exitServer);
    // Of the request's options only the medium is sent, because the others concern recording.
    if (!request.medium.empty())
        link.must("setMedium " + ServerLink::arg(request.medium));
    JobWatcher watcher(link, progress, how.answers);
    watcher.setToolPhase("reading");
    ServerReply read = watcher.run("readImage");
    if (!read.ok) {
        progress.finish(false, read.text);
        if (link.cancelSent())
            throw ClientError("cancelled: " + read.text, exitInterrupted);
        serverRefused("reading failed", watcher.failureText(read.text));
    }
    progress.event("read", {{"text", read.text}});
    bool downloading = false;
    ServerReply sent = link.command("getImage", [&](const ServerLine& line) {
        // 8 is the length of "sectors " and a sector holds 2048 bytes: "sectors 1000" gives a
        // total of 2048000. A hint that comes after the first data is ignored, since it would
        // restart the phase.
        if (line.tag == "HINT" && line.text.rfind("sectors ", 0) == 0 && !downloading) {
            progress.phase("download", std::atof(line.text.c_str() + 8) * 2048);
            downloading = true;
        } else if (line.code == 701) {
            // Data without a hint before it still opens the phase, with an unknown total.
            if (!downloading) {
                progress.phase("download", 0);
                downloading = true;
            }
            out.write(line.data.data(), line.data.size());
            progress.advance(static_cast<double>(out.size()));
        }
    });
    // The status is fetched only when the refusal has the one text that simulation explains; any
    // other error goes out at once.
    if (!sent.ok) {
        progress.finish(false, sent.text);
        // A server in simulation mode may leave the track empty: it read no disc.
        if (sent.text == "the session holds no image track" && serverSimulates(how.settings))
            serverRefused("nothing was read", "the server at " + link.connection().address() +
                                                  " runs in simulation mode, which reads no "
                                                  "disc (" +
                                                  sent.text + ")");
        serverRefused("the download failed", sent.text);
    }
    out.commit();
    progress.finish(true, output + ": " + formatBytes(static_cast<double>(out.size())));
    link.quit();
    return 0;
}

int runCopy(const Invocation& how, const BurnRequest& request) {
    Progress progress(how.mode, stdout);
    ServerLink link(how.settings, &progress);
    link.login();
    if (!link.hasCapability("copySupport"))
        throw ClientError("the server at " + link.connection().address() + " makes no copies",
                          exitServer);
    // Neither "newSession" nor an upload comes before this: the options apply to the connection,
    // and "burnCopy" follows directly.
    sendBurnOptions(link, request);
    JobWatcher watcher(link, progress, how.answers);
    watcher.setCopies(request.copies);
    ServerReply reply = watcher.run("burnCopy");
    return finishJob(progress, link, watcher, reply, "copying");
}

int runBlank(const Invocation& how, const BurnRequest& request, const std::string& mode) {
    Progress progress(how.mode, stdout);
    ServerLink link(how.settings, &progress);
    link.login();
    if (!request.medium.empty())
        link.must("setMedium " + ServerLink::arg(request.medium));
    if (request.speed > 0)
        link.must("setSpeed " + std::to_string(request.speed));
    JobWatcher watcher(link, progress, how.answers);
    watcher.setToolPhase("blanking");
    // The mode goes into the command as it is, without ServerLink::arg, so the caller must pass a
    // word that needs no escaping.
    ServerReply reply = watcher.run("blank " + mode);
    return finishJob(progress, link, watcher, reply, "blanking");
}

namespace {
bool serverSimulates(const Settings& settings) {
    try {
        nlohmann::json status =
            fetchStatus(settings.server, settings.defaultPort, settings.timeoutSeconds);
        return status.value("simulation", false);
    } catch (const ClientError&) {
        // This is asked only to explain an error at hand, so a failed query must not replace that
        // error with its own.
        return false;
    }
}
} // namespace

int runStatus(const Invocation& how) {
    // The status needs no account, but a user who names one learns whether it is good.
    if (!how.settings.user.empty()) {
        // A refused login throws here, before any status is printed. The link serves only this
        // test; the status itself comes through fetchStatus.
        ServerLink check(how.settings);
        check.login();
        check.quit();
    }
    nlohmann::json status =
        fetchStatus(how.settings.server, how.settings.defaultPort, how.settings.timeoutSeconds);
    if (how.mode == Progress::Mode::json) {
        // The server's object is passed on whole, with these two members added or replaced.
        status["event"] = "status";
        status["address"] = how.settings.server;
        // The -1 keeps the object on one line. The replace handler turns bytes that are not valid
        // UTF-8 into the replacement character, where the default would throw.
        printf("%s\n",
               status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return 0;
    }
    for (const auto& d : status.value("drives", nlohmann::json::array())) {
        std::string state = d.value("state", "?");
        // value() throws when a member has another type than its default, so members that may be
        // null are tested by hand.
        if (d.contains("owner") && d["owner"].is_string())
            state += " by " + d["owner"].get<std::string>();
        // A reservation shows its remaining time, other busy states their percentage. By now the
        // owner may have been appended, as in "reserved by user1", so only the start of the text
        // is compared.
        if (d.contains("reservation_seconds_left") && d["reservation_seconds_left"].is_number())
            state += ", " + formatDuration(d["reservation_seconds_left"].get<double>()) + " left";
        else if (state != "free" && state.rfind("reserved", 0) != 0)
            state += " " + std::to_string(d.value("percent", 0)) + "%";
        int queued = d.value("queued", 0);
        if (queued > 0)
            state += ", " + std::to_string(queued) + " in its queue";
        printf("drive %d  %-34s %s\n", d.value("number", 0), d.value("name", "").c_str(),
               state.c_str());
    }
    // Indexing with a missing key inserts a null, which fails is_object(), so a section the server
    // does not send is left out. Kilobytes are divided as integers: 1535 shows as 1 MB.
    const nlohmann::json& spool = status["spool"];
    if (spool.is_object())
        printf("spool: %d sessions (%d open), %lld of %lld MB\n", spool.value("sessions", 0),
               spool.value("open_sessions", 0), spool.value("used_kb", 0LL) / 1024,
               spool.value("max_kb", 0LL) / 1024);
    const nlohmann::json& c = status["connections"];
    if (c.is_object())
        printf("connections: %d of %d\n", c.value("active", 0), c.value("max", 0));
    const nlohmann::json& t = status["totals"];
    if (t.is_object())
        printf("recorded: %d discs, %lld MB since the start (%d discs, %lld MB in all)\n",
               t.value("sessions_ok", 0), t.value("mb_written", 0LL), t.value("sessions_ok_all", 0),
               t.value("mb_written_all", 0LL));
    const nlohmann::json& jobs = status["recent_jobs"];
    if (jobs.is_array() && !jobs.empty()) {
        printf("recent jobs:\n");
        for (const auto& j : jobs) {
            // value() throws on anything but an object, so one odd entry would otherwise end the
            // whole listing.
            if (!j.is_object())
                continue;
            // Yields an empty string for a missing member or one that is not a string, so the
            // columns below can be printed without further tests.
            auto text = [&j](const char* key) {
                return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
            };
            long long kb = j.value("size_kb", 0LL);
            // 1024 still shows as "1024 KB", while 1025 up to 2047 show as "1 MB", since the
            // division cuts off.
            std::string size =
                kb <= 1024 ? std::to_string(kb) + " KB" : std::to_string(kb / 1024) + " MB";
            std::string user = text("user");
            // The strings behind these c_str() calls are temporaries that live until printf
            // returns; the pointers must not be kept beyond it.
            printf("  %4d  %s %s  %-9s %8s  %s%s\n", j.value("number", 0), text("date").c_str(),
                   text("time").c_str(), (text("kind").empty() ? "-" : text("kind")).c_str(),
                   size.c_str(), text("result").c_str(), user.empty() ? "" : ("  " + user).c_str());
        }
    }
    if (status["config_error"].is_object())
        printf("configuration error: %s\n", status["config_error"].value("text", "").c_str());
    return 0;
}

int runProjects(const Invocation& how) {
    // Projects belong to an account: an anonymous session has none to list.
    if (how.settings.user.empty())
        throw ClientError(
            "projects needs a user: --user, QVB_USER or \"user\" in the configuration", exitUsage);
    ServerLink link(how.settings);
    link.login();
    // Sent with command() and not must(), because one kind of refusal only means an empty list.
    ServerReply reply = link.command("listProjects");
    // A user who never saved a project has no directory for them yet.
    if (!reply.ok && reply.text.rfind("Cannot open the directory ", 0) != 0)
        serverRefused("the server refused \"listProjects\"", reply.text);
    bool json = how.mode == Progress::Mode::json;
    int listed = 0;
    for (const ServerLine& line : reply.lines) {
        if (line.tag != "HINT")
            continue;
        // Splitting at blanks works because the name arrives encoded: "my%20disc" is one word. It
        // must therefore be decoded after the split, not before.
        std::istringstream words(line.text);
        std::string name;
        long files = 0, tracks = 0, kb = 0, mtime = 0;
        // Fails when a field is missing or not a number; words after the fifth are ignored.
        if (!(words >> name >> files >> tracks >> kb >> mtime))
            throw ClientError("the server sent garbage: \"" + line.text + "\"", exitConnection);
        name = decodeName(name);
        ++listed;
        if (json) {
            nlohmann::json object = {{"event", "project"}, {"name", name}, {"files", files},
                                     {"tracks", tracks},   {"kbytes", kb}, {"mtime", mtime}};
            printf("%s\n",
                   object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        } else {
            // The dash stays when the server gives no time (0) or the time cannot be converted.
            char when[32] = "-";
            time_t t = mtime;
            tm local{};
            if (mtime > 0 && localtime_r(&t, &local) != nullptr)
                strftime(when, sizeof when, "%Y-%m-%d %H:%M", &local);
            printf("%-30s %6ld files %4ld tracks %10ld kB  %s\n", name.c_str(), files, tracks, kb,
                   when);
        }
    }
    // In JSON mode an empty list prints nothing, so a reader of the output gets project objects
    // only.
    if (listed == 0 && !json)
        printf("%s has no saved projects on %s.\n", how.settings.user.c_str(),
               link.connection().address().c_str());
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
        // Holds nothing but the file's path, so obtainPassword does not see the user's other
        // settings, which belong to the current password. Both variables get the same text, which
        // lets the comparison below pass.
        Settings fromFile;
        fromFile.passwordFile = newPasswordFile;
        first = second = obtainPassword(fromFile, "");
    } else {
        first = askTerminal("New password: ", true);
        second = askTerminal("Repeat the new password: ", true);
    }
    if (first != second)
        throw ClientError("the two passwords differ; nothing was changed");
    // Holds for both ways of giving the password, and like the comparison comes before anything is
    // sent.
    if (first.empty())
        throw ClientError("an empty password is not allowed; nothing was changed");
    link.must("changePassword " + ServerLink::arg(first));
    printf("The password of %s on %s was changed.\n", how.settings.user.c_str(),
           link.connection().address().c_str());
    link.quit();
    return 0;
}

int runAccountNew(const Invocation& how, const std::string& id, const std::string& email) {
    // A copy without the user, as the account does not exist yet. login() is not called either:
    // "newAccount" is the first command on this link.
    Settings anonymous = how.settings;
    anonymous.user.clear();
    ServerLink link(anonymous);
    ServerReply reply =
        link.command("newAccount " + ServerLink::arg(id) + " " + ServerLink::arg(email));
    if (!reply.ok) {
        // The server keeps no account whose password it could not mail; its administrator
        // can make one on the server itself.
        if (reply.text.rfind("Sending an eMail to ", 0) == 0)
            serverRefused("no account was made", reply.text +
                                                     " The server's administrator can add the "
                                                     "account there with QVBuseradd " +
                                                     id + ".");
        serverRefused("no account was made", reply.text);
    }
    printf("The account %s was made; its password was mailed to %s.\n", id.c_str(), email.c_str());
    link.quit();
    return 0;
}
