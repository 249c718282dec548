#pragma once

#include "JobWatcher.h"
#include "Progress.h"
#include "Settings.h"

#include <string>
#include <vector>

// What the subcommands share: the connection settings and the display.
struct Invocation {
    Settings settings;
    Progress::Mode mode = Progress::Mode::plain;
    MediumAnswers answers;
};

// Options of a data disc.
struct BurnRequest {
    std::vector<std::string> paths;
    std::string medium;
    int speed = 0;
    int copies = 1;
    int verify = -1; // 1 asked for, 0 refused, -1 as the server suggests ("verify=2": on)
    std::string volumeId;
    bool joliet = true;
    bool rockRidge = true;
    bool hfs = false;
    std::string bootImage;
    bool multi = false;
    bool close = false;
    bool dao = false;
    bool overburn = false;
    std::string key; // write protection key (the medium must carry it to be appended to)
    bool offline = false;
    bool simulate = false;
    // CD-TEXT of an audio CD: the album's, and "N=TEXT" for track N (from 1); they
    // override what the files' tags say.
    std::string title;
    std::string performer;
    std::vector<std::string> trackTitles;
    std::vector<std::string> trackPerformers;
};

int runBurn(const Invocation& how, const BurnRequest& request);
// An audio CD from WAV, MP3 and Ogg files (the burn options that apply to audio).
int runAudio(const Invocation& how, const BurnRequest& request);
// A disc from an ISO image file.
int runImage(const Invocation& how, const BurnRequest& request);
// The image of the tree, made on the server and written to `output`. Files of at least
// `dummyThreshold` bytes stay here: the server gets a placeholder and the image is
// completed with the local bytes as it arrives.
int runIso(const Invocation& how, const BurnRequest& request, const std::string& output,
           off_t dummyThreshold);
// A copy of the master disc that the server asks for in its reader ("burnCopy").
int runCopy(const Invocation& how, const BurnRequest& request);
// Reads the data disc in a drive on the server ("readImage") and downloads the image to
// `output`.
int runRead(const Invocation& how, const BurnRequest& request, const std::string& output);
// Blanks the medium in a drive: "fast", "all" or "session".
int runBlank(const Invocation& how, const BurnRequest& request, const std::string& mode);
int runProjects(const Invocation& how);
// The drives, queues, spool and totals from the server's /status.json.
int runStatus(const Invocation& how);
// The new password from `newPasswordFile` (first line), else asked twice on the terminal.
int runPasswd(const Invocation& how, const std::string& newPasswordFile);
int runAccountNew(const Invocation& how, const std::string& id, const std::string& email);
