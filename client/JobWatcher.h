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

    // The phase that starts with the tool ("cdrecord started"): "writing", or
    // "reading" for a job that reads the disc.
    void setToolPhase(std::string name) { toolPhase = std::move(name); }

private:
    void hint(const std::string& text);
    void question(const ServerLine& line);
    void answer(const std::string& command);
    void enter(const std::string& phase, double total = 100, const std::string& detail = "");

    ServerLink& link;
    Progress& progress;
    MediumAnswers answers;
    std::string phase;
    int reservedMinutes = 0;
    std::chrono::steady_clock::time_point reservedAt;
    std::string lastFifo;
    std::string toolPhase = "writing";
};
