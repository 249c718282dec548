#pragma once

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

// What the user sees of a job. Every step is an event with a kind and fields; the
// display mode decides its form:
// - terminal: one bar per phase, redrawn in place (bytes, rate and time left for
//   uploads and downloads, the server's figures while writing), notices above it;
// - plain (not a terminal): one line per event, progress only at every tenth;
// - json: one JSON object per event and line, for scripts.
class Progress {
public:
    enum class Mode { terminal, plain, json };

    Progress(Mode mode, FILE* out);
    ~Progress();
    Mode mode() const { return displayMode; }

    // A new phase ("upload", "queue", "medium", "image", "writing", "fixating",
    // "verifying", "blanking", "reading", "download"); `total` is its size in its unit
    // (bytes for upload and download, 100 for percentages, 0 when unknown).
    void phase(const std::string& name, double total = 0, const std::string& detail = "");
    // Progress within the current phase; `detail` is shown after the figures.
    void advance(double done, const std::string& detail = "", nlohmann::json extra = {});
    // The current phase is done: its bar is drawn full with `detail` (a wait that ended).
    void complete(const std::string& detail);
    // Ends the current phase's line (the bar stays as it is) before lines that belong
    // to what comes next.
    void endPhase();
    // A line for the user (a server notice, a question, a warning).
    void note(const std::string& kind, const std::string& text, nlohmann::json extra = {});
    // Any other event with its fields (json mode; plain mode shows `text` when given).
    void event(const std::string& kind, nlohmann::json fields);
    // The end of the job: its result line.
    // `reply` is the server's own text where `text` says it in the client's words.
    void finish(bool ok, const std::string& text, const std::string& reply = "");

    // Takes the bar off the terminal line before other output (a prompt).
    void clearLine();

private:
    void draw(bool force);
    void emit(nlohmann::json object);
    std::string figures() const;

    Mode displayMode;
    FILE* out;
    std::string current;
    double total = 0;
    double done = 0;
    std::string detail;
    std::string shownDetail; // plain mode: the last detail of a wait that was printed
    bool barShown = false;
    int lastTenth = -1;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastDraw;
};

// Human figures: "12.3 MB", "4:05".
std::string formatBytes(double bytes);
std::string formatDuration(double seconds);
