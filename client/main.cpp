// qvb: the command-line client of QVBserver.
#include "ClientError.h"
#include "Commands.h"
#include "Interrupt.h"
#include "ServerChoice.h"

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The medium types the server knows; "DVD+R DL" and the like stand for "DVD+R-DL".
const std::vector<std::string> mediumTypes = {"CD-R",    "CD-RW",  "DVD-R",    "DVD-RW",
                                              "DVD+R",   "DVD+RW", "DVD+R-DL", "DVD-R-DL",
                                              "DVD-RAM", "BD-R",   "BD-RE"};

// IsMember works here as a transform and not as a check, so it also rewrites the text to the
// list's own spelling: "bd-re" reaches `medium` as "BD-RE". The option keeps a reference to
// `medium` and fills it during the parse, so the string must live until then.
CLI::Option* addMedium(CLI::App* sub, std::string& medium, const std::string& help) {
    const std::map<std::string, std::string> spellings = {{"DVD+R DL", "DVD+R-DL"},
                                                          {"DVD+RDL", "DVD+R-DL"},
                                                          {"DVD-R DL", "DVD-R-DL"},
                                                          {"DVD-RDL", "DVD-R-DL"}};
    return sub->add_option("--medium", medium, help)
        ->transform(CLI::Transformer(spellings, CLI::ignore_case))
        ->transform(CLI::IsMember(mediumTypes, CLI::ignore_case));
}

} // namespace

// Runs in three stages: describe the options and parse them, layer the settings, then pick a
// server and hand over to one run function, whose result is the exit status. Each job subcommand
// has its own BurnRequest, because CLI11 fills them by reference and their defaults differ; only
// the request of the parsed subcommand is used.
int main(int argc, char** argv) {
    // Writing to a connection that the server has closed then fails with EPIPE, which can be
    // reported, where the default action would kill the process without a message.
    signal(SIGPIPE, SIG_IGN);
    Invocation how;
    std::string configFile;
    // The options land in these variables and not in Settings, because the parse comes before the
    // configuration file and the environment are read, and those would overwrite them. Empty,
    // false and 0 mean that the option was not given.
    std::string server, user, passwordFile;
    bool plain = false, insecure = false, json = false, noLocal = false, discover = false;
    int timeout = 0;

    CLI::App app{"qvb - record CDs and DVDs on a QVBserver"};
    // Exactly one subcommand per run, which the chain of tests at the end relies on.
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("qvb ") + QVB_VERSION);
    app.add_option("--server,-s", server,
                   "HOST[:PORT] of the server (QVB_SERVER; default localhost:12411); several, "
                   "comma-separated, make a site: each job goes to one with a free drive");
    app.add_flag("--discover", discover,
                 "the servers of the site are those that announce themselves with DNS-SD");
    app.add_option("--user,-u", user,
                   "log in as this user (QVB_USER); without one the session is anonymous");
    app.add_option("--password-file", passwordFile,
                   "read the password from the first line of this file (or QVB_PASSWORD)");
    app.add_option("--config", configFile, "read this file instead of ~/.config/qvb/config");
    app.add_flag("--plain", plain, "no TLS: enter with \"QVBP\"");
    app.add_flag("--insecure", insecure, "do not check the server's certificate");
    app.add_flag("--json", json, "one JSON object per event on standard output");
    app.add_flag("--no-local-upload", noLocal,
                 "send every byte even when the server runs on this machine");
    // The range is that of "timeout" in the configuration file. Its lower bound of 1 keeps 0 free
    // to mean "not given" below.
    app.add_option("--timeout", timeout,
                   "seconds of silence allowed in an ordinary command or an upload (60)")
        ->check(CLI::Range(1, 86400));

    BurnRequest burn;
    CLI::App* burnCmd = app.add_subcommand("burn", "burn files and directories onto a data disc");
    burnCmd
        ->add_option("paths", burn.paths,
                     "files and directories; a directory's contents go to the top of the disc")
        ->required();
    addMedium(burnCmd, burn.medium,
              "the medium to wait for: CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD+R-DL, "
              "DVD-R-DL, DVD-RAM, BD-R, BD-RE");
    burnCmd->add_option("--speed", burn.speed, "write speed (the drive's default when not given)")
        ->check(CLI::Range(1, 100));
    burnCmd->add_option("--copies", burn.copies, "number of copies")->check(CLI::Range(1, 99));
    // Two flags give three states: 1 and 0 are written only when a flag is given, otherwise
    // `verify` keeps its initial value and the choice is the server's. The callbacks hold a
    // reference to `r`, so the request must live until the parse is done, as the locals of main
    // do.
    auto verifyFlags = [](CLI::App* sub, BurnRequest& r) {
        sub->add_flag_function(
            "--verify", [&r](std::int64_t) { r.verify = 1; },
            "compare the disc with its source after writing (the server's default when it has "
            "one)");
        sub->add_flag_function(
            "--no-verify", [&r](std::int64_t) { r.verify = 0; }, "do not compare the disc");
    };
    verifyFlags(burnCmd, burn);
    burnCmd->add_option("--volume-id", burn.volumeId, "the disc's name (32 characters at most)");
    // Flags that switch a default off: a flag function shows no "{false}" in the help.
    auto offFlags = [](CLI::App* sub, BurnRequest& r) {
        sub->add_flag_function(
            "--no-joliet", [&r](std::int64_t) { r.joliet = false; }, "no Joliet names");
        sub->add_flag_function(
            "--no-rock-ridge", [&r](std::int64_t) { r.rockRidge = false; },
            "no Rock Ridge names and modes");
    };
    offFlags(burnCmd, burn);
    burnCmd->add_flag("--hfs", burn.hfs, "add an HFS file system");
    burnCmd->add_option("--boot", burn.bootImage, "El Torito boot image: its path on the disc");
    burnCmd->add_flag("--multi", burn.multi, "leave the disc open for further sessions");
    burnCmd->add_flag("--close", burn.close, "close the disc after this session");
    burnCmd->add_flag("--dao", burn.dao, "write disc-at-once");
    burnCmd->add_flag("--overburn", burn.overburn,
                      "allow writing beyond the medium's nominal size");
    burnCmd->add_option(
        "--key", burn.key,
        "write-protection key: written into the disc, and a disc carrying it is accepted");
    burnCmd->add_flag("--offline", burn.offline,
                      "leave the job to the server once the drive is reserved");
    burnCmd->add_flag("--simulate", burn.simulate, "a dry run with the laser off");
    BurnRequest audio;
    CLI::App* audioCmd =
        app.add_subcommand("audio", "burn an audio CD from WAV, MP3 and Ogg files");
    audioCmd->add_option("tracks", audio.paths, "the tracks in their order")->required();
    audioCmd->add_option("--speed", audio.speed, "write speed")->check(CLI::Range(1, 100));
    audioCmd->add_option("--copies", audio.copies, "number of copies")->check(CLI::Range(1, 99));
    audioCmd->add_flag("--dao", audio.dao, "write disc-at-once (no gaps of silence are added)");
    audioCmd->add_flag("--simulate", audio.simulate, "a dry run with the laser off");
    audioCmd->add_flag("--offline", audio.offline,
                       "leave the job to the server once the drive is reserved");
    audioCmd->add_option("--medium", audio.medium, "the medium to wait for: CD-R or CD-RW")
        ->check(CLI::IsMember({"CD-R", "CD-RW"}, CLI::ignore_case));
    audioCmd->add_option("--title", audio.title,
                         "the album's title in the CD-TEXT (else the first album tag)");
    audioCmd->add_option("--performer", audio.performer,
                         "the album's performer in the CD-TEXT (else the artist all tracks "
                         "share)");
    // One N=TEXT per occurrence: the tracks that follow are not taken as more of them.
    audioCmd
        ->add_option("--track-title", audio.trackTitles,
                     "N=TEXT: the title of track N (from 1) instead of its tag")
        ->allow_extra_args(false);
    audioCmd
        ->add_option("--track-performer", audio.trackPerformers,
                     "N=TEXT: the performer of track N instead of its tag")
        ->allow_extra_args(false);
    // This subcommand has no flags for the two, and an audio disc carries no file system, so they
    // are turned off here.
    audio.joliet = audio.rockRidge = false;

    BurnRequest image;
    CLI::App* imageCmd = app.add_subcommand("image", "burn an ISO image file");
    // `paths` is a list and would otherwise take every further word as another image; expected(1)
    // makes a second one a usage error.
    imageCmd->add_option("image", image.paths, "the image file")->required()->expected(1);
    for (CLI::App* sub : {imageCmd}) {
        addMedium(sub, image.medium, "the medium to wait for (as for burn)");
        sub->add_option("--speed", image.speed, "write speed")->check(CLI::Range(1, 100));
        sub->add_option("--copies", image.copies, "number of copies")->check(CLI::Range(1, 99));
        verifyFlags(sub, image);
        sub->add_flag("--simulate", image.simulate, "a dry run with the laser off");
        sub->add_flag("--offline", image.offline,
                      "leave the job to the server once the drive is reserved");
    }
    image.joliet = image.rockRidge = false;

    BurnRequest iso;
    std::string isoOutput;
    long long dummySize = 1 << 20;
    CLI::App* isoCmd =
        app.add_subcommand("iso", "have the server make an ISO image of files and directories");
    isoCmd
        ->add_option("paths", iso.paths,
                     "files and directories; a directory's contents go to the top")
        ->required();
    isoCmd->add_option("-o,--output", isoOutput, "the image file to write")->required();
    isoCmd->add_option("--volume-id", iso.volumeId, "the image's name (32 characters at most)");
    offFlags(isoCmd, iso);
    isoCmd->add_flag("--hfs", iso.hfs, "add an HFS file system");
    isoCmd->add_option("--boot", iso.bootImage, "El Torito boot image: its path in the image");
    isoCmd
        ->add_option("--dummy-size", dummySize,
                     "files of at least this many bytes do not cross the network (1048576)")
        ->check(CLI::Range(64LL, 1LL << 40));

    BurnRequest copy;
    CLI::App* copyCmd =
        app.add_subcommand("copy", "copy a master disc, which the server asks for in its reader");
    addMedium(copyCmd, copy.medium, "the medium to write: CD-R, CD-RW, DVD-R ... BD-R, BD-RE");
    copyCmd->add_option("--speed", copy.speed, "write speed")->check(CLI::Range(1, 100));
    copyCmd->add_option("--copies", copy.copies, "number of copies")->check(CLI::Range(1, 99));
    copyCmd->add_flag("--simulate", copy.simulate, "a dry run with the laser off");
    verifyFlags(copyCmd, copy);
    copy.joliet = copy.rockRidge = false;

    BurnRequest read;
    std::string readOutput;
    CLI::App* readCmd = app.add_subcommand(
        "read", "read the data disc in a drive of the server into an image file");
    readCmd->add_option("-o,--output", readOutput, "the image file to write")->required();
    addMedium(readCmd, read.medium,
              "which drives may read it: those that write this medium (CD-R, DVD-R ... BD-R)");

    BurnRequest blank;
    std::string blankMode = "fast";
    CLI::App* blankCmd = app.add_subcommand("blank", "blank a rewritable medium");
    blankCmd->add_option("mode", blankMode, "fast (default), all or session")
        ->check(CLI::IsMember({"fast", "all", "session"}));
    // A shorter list than mediumTypes: write-once types are refused at the parse, before a server
    // is contacted. The transform turns "cd-rw" into "CD-RW".
    blankCmd
        ->add_option("--medium", blank.medium,
                     "the medium to wait for: CD-RW, DVD-RW, DVD+RW, DVD-RAM, BD-RE")
        ->transform(
            CLI::IsMember({"CD-RW", "DVD-RW", "DVD+RW", "DVD-RAM", "BD-RE"}, CLI::ignore_case));
    blankCmd->add_option("--speed", blank.speed, "blanking speed")->check(CLI::Range(1, 100));

    // The six share one set of answers, which works because a single subcommand is parsed per run.
    // The iso subcommand is left out; it has no --medium either.
    for (CLI::App* job : {burnCmd, audioCmd, imageCmd, blankCmd, copyCmd, readCmd}) {
        job->add_flag("--accept-any-medium", how.answers.acceptAnyMedium,
                      "take the medium in the drive whatever its type");
        job->add_flag("--accept-blank", how.answers.acceptBlank,
                      "take a blank medium where a written one was asked for");
        job->add_flag("--accept-without-key", how.answers.acceptWithoutKey,
                      "take a written medium that carries no key");
    }

    app.add_subcommand("status", "the server's drives, queues, spool and totals");
    app.add_subcommand("projects", "list your saved projects");
    std::string newPasswordFile;
    CLI::App* passwdCmd = app.add_subcommand("passwd", "change your password on the server");
    passwdCmd->add_option("--new-password-file", newPasswordFile,
                          "read the new password from this file instead of asking");
    CLI::App* accountCmd = app.add_subcommand("account", "accounts on the server");
    accountCmd->require_subcommand(1);
    std::string accountId, accountMail;
    CLI::App* accountNew = accountCmd->add_subcommand(
        "new", "ask the server for an account; the password comes by mail");
    accountNew->add_option("ID", accountId, "the user id")->required();
    accountNew->add_option("EMAIL", accountMail, "where the password is mailed")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version by this exception too; exit prints the text or the
        // error and returns 0 for those two.
        return app.exit(e);
    }

    try {
        Settings& s = how.settings;
        s.knownServers = configDirectory() + "/known_servers";
        // Only a file named with --config must exist. From here each source overwrites the one
        // before: file, environment, command line. With "timeout = 90" in the file and --timeout
        // 30, timeoutSeconds goes from 60 to 90 to 30.
        readSettingsFile(configFile.empty() ? configDirectory() + "/config" : configFile, s,
                         !configFile.empty());
        readSettingsEnvironment(s);
        if (!server.empty())
            s.server = server;
        if (!user.empty())
            s.user = user;
        if (!passwordFile.empty()) {
            s.passwordFile = passwordFile;
            // obtainPassword prefers a password to a file, so one taken from QVB_PASSWORD has to
            // go, or it would win over the option given here.
            s.password.clear();
        }
        // The flags work in one direction: --plain turns TLS off, but leaving it out does not undo
        // a "tls = no" from the file.
        if (plain)
            s.tls = false;
        if (insecure)
            s.insecure = true;
        if (noLocal)
            s.localUpload = false;
        if (timeout > 0)
            s.timeoutSeconds = timeout;
        if (discover)
            s.discover = true;
        // --json wins even on a terminal; without it the form follows standard output, so a pipe
        // or a file gets the plain one.
        how.mode = json                    ? Progress::Mode::json
                   : isatty(STDOUT_FILENO) ? Progress::Mode::terminal
                                           : Progress::Mode::plain;
        // This looks at standard input, not output: a run whose output goes into a pipe may still
        // ask questions when it is started from a terminal.
        how.answers.interactive = !json && isatty(STDIN_FILENO);
        interrupt::install();

        // A site of several servers: a job goes to the one with a free drive for it, the
        // status shows them all, the account commands take the first.
        std::vector<std::string> site =
            s.discover ? discoverServers(3000) : splitServerList(s.server);
        // The exit status tells the two cases apart: a search that found nothing counts as a
        // connection problem, an empty list as wrong usage.
        if (site.empty())
            throw ClientError(s.discover ? "DNS-SD finds no server on the network"
                                         : "no server given",
                              s.discover ? exitConnection : exitUsage);
        if (app.got_subcommand("status") && site.size() > 1) {
            // The largest status is returned, so one failing server shows in the result although
            // the others are still asked: 0, 2 and 0 give 2.
            int worst = 0;
            for (const std::string& each : site) {
                how.settings.server = each;
                // `each` refers into `site`, so comparing addresses finds the first server, and
                // the blank line stands between servers only. With --json the heading would break
                // the stream of objects.
                if (how.mode != Progress::Mode::json)
                    printf("%sserver %s\n", &each == &site.front() ? "" : "\n", each.c_str());
                // Standard output may be buffered while standard error is not; without the flush
                // an error could appear above the heading of its server.
                fflush(stdout);
                try {
                    worst = std::max(worst, runStatus(how));
                } catch (const ClientError& e) {
                    fprintf(stderr, "qvb: %s\n", e.what());
                    worst = std::max(worst, e.status());
                }
            }
            return worst;
        }
        JobNeed need;
        // Null for status, projects, passwd and account, which need no drive. A further job
        // subcommand has to be added here, or on a site of several servers it would go to the
        // first one without a choice.
        const BurnRequest* job = burnCmd->parsed()    ? &burn
                                 : audioCmd->parsed() ? &audio
                                 : imageCmd->parsed() ? &image
                                 : copyCmd->parsed()  ? &copy
                                 : blankCmd->parsed() ? &blank
                                 : readCmd->parsed()  ? &read
                                 : isoCmd->parsed()   ? &iso
                                                      : nullptr;
        if (job != nullptr && site.size() > 1) {
            need.medium = job->medium;
            // An audio CD needs a CD writer; reading and image making need no writer.
            if (need.medium.empty() && job == &audio)
                need.medium = "CD-R";
            // The pointer tells the kind of job. An audio job without --medium ends up with "CD-R"
            // and `write` true; a read job with --medium DVD-R has "DVD-R" and `write` false.
            need.write = job != &read && job != &iso;
            // `s` refers to how.settings, so the chosen server reaches the run functions through
            // `how`.
            s.server = chooseServer(site, s.defaultPort, s.timeoutSeconds, need,
                                    configDirectory() + "/site-claims");
            if (how.mode == Progress::Mode::terminal)
                printf("qvb: the job goes to %s\n", s.server.c_str());
        } else {
            // With a single server there is nothing to choose, and commands without a job come
            // here even when the site has several.
            s.server = site.front();
        }

        if (burnCmd->parsed()) {
            // The key serves twice: in the request it is written into the disc, in the answers it
            // lets a disc that already carries it be accepted.
            how.answers.key = burn.key;
            return runBurn(how, burn);
        }
        if (audioCmd->parsed())
            return runAudio(how, audio);
        if (imageCmd->parsed())
            return runImage(how, image);
        if (isoCmd->parsed())
            return runIso(how, iso, isoOutput, static_cast<off_t>(dummySize));
        if (copyCmd->parsed())
            return runCopy(how, copy);
        if (readCmd->parsed())
            return runRead(how, read, readOutput);
        if (blankCmd->parsed())
            return runBlank(how, blank, blankMode);
        if (app.got_subcommand("status"))
            return runStatus(how);
        if (app.got_subcommand("projects"))
            return runProjects(how);
        if (passwdCmd->parsed())
            return runPasswd(how, newPasswordFile);
        if (accountNew->parsed())
            return runAccountNew(how, accountId, accountMail);
    } catch (const ClientError& e) {
        // Flushed first, so that earlier output stands before the error when both streams go to
        // the same place.
        fflush(stdout);
        fprintf(stderr, "qvb: %s\n", e.what());
        return e.status();
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "qvb: %s\n", e.what());
        return 1;
    }
    // Each subcommand returns above; a new one without a branch there would end here and report
    // success without having done anything.
    return 0;
}
