#pragma once

#include "ServerLink.h"

#include <chrono>
#include <string>

class Progress;

// How the medium questions of a waiting job are answered.
struct MediumAnswers {
    bool acceptAnyMedium = false; // take the medium in the drive whatever its type
    bool acceptBlank = false;     // take a blank medium where one was not wanted
    bool acceptWithoutKey = false;
    std::string key;          // the key to offer for a medium that carries one
    bool interactive = false; // ask on the terminal when no option answers
};

// Turns the lines of a running job (queue place, reservation notice, the medium
// questions, the tools' progress) into progress events, and answers the questions.
class JobWatcher {
public:
    JobWatcher(ServerLink& link, Progress& progress, MediumAnswers answers)
        : link(link), progress(progress), answers(std::move(answers)) {}

    // Runs `line` as a long command; returns its final reply (after a Ctrl-C: the
    // job's refusal once the server has let go of the drive).
    ServerReply run(const std::string& line);

    void onLine(const ServerLine& line);

    // The phase that starts with the tool ("cdrecord started"): "writing", "blanking"
    // for a blank job, or "reading" for a job that reads the disc.
    void setToolPhase(std::string name) { toolPhase = std::move(name); }
    // Copies asked for: with more than one, each reservation is headed "copy N of M".
    void setCopies(int n) { copies = n; }

    // Called about once a second while the job runs: the medium wait counts down.
    void tick();

    // The client's own words for a finished job (the server's text in brackets), and
    // for a refusal the server's text with what it means here.
    std::string successText(const std::string& serverText) const;
    std::string failureText(const std::string& serverText) const;

private:
    void hint(const std::string& text);
    void question(const ServerLine& line);
    void answer(const std::string& command);
    void enter(const std::string& phase, double total = 100, const std::string& detail = "");
    double secondsLeft() const;

    ServerLink& link;
    Progress& progress;
    MediumAnswers answers;
    std::string phase;
    int reservedMinutes = 0;
    std::chrono::steady_clock::time_point reservedAt;
    std::string lastFifo;
    std::string toolPhase = "writing";
    int copies = 1;
    int copyNumber = 0;      // reservations seen so far
    bool dvdTool = false;    // growisofs or dvd+rw-format ran: the medium is a DVD
    bool verified = false;   // a verification ran
    bool mediumCame = false; // the last medium wait ended with an accepted medium
    bool mediumWaited = false;
};
