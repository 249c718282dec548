#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// A site of several recording servers: the list the user gives ("A,B"), the servers
// DNS-SD finds, and the choice of the one that takes a job.
//
// A job goes to the server with the most drives that are free and able to do it, less
// the jobs already on their way there (sessions connected that hold no drive yet, and
// the jobs this user's other qvb processes sent there in the last seconds, so that jobs
// started at the same moment spread over the site instead of all going to the first
// server). Ties go to the server whose capable drives have the shorter queues, then to
// the one named first.

// "HOST[:PORT]" words of a comma-separated list, blanks around them dropped.
std::vector<std::string> splitServerList(const std::string& list);

// The servers that announce "_qvb._tcp" with DNS-SD, as "HOST:PORT", within
// `timeoutMs`. Throws ClientError when avahi-daemon does not run here.
std::vector<std::string> discoverServers(int timeoutMs);

// The server's /status.json. Throws ClientError (exitConnection, exitServer) when it
// does not answer with one.
nlohmann::json fetchStatus(const std::string& server, int defaultPort, int timeoutSeconds);

// What a job needs of a drive.
struct JobNeed {
    std::string medium; // the medium the job waits for; empty: any the drive writes
    bool write = true;  // false: reading is enough (read jobs)
};

// The figures the choice compares, from one server's status.
struct ServerLoad {
    int capable = 0; // drives able to do the job
    int free = 0;    // of those, free with nobody queued
    int queued = 0;  // jobs in the capable drives' queues
    int pending = 0; // sessions connected that hold no drive
    bool able() const { return capable > 0; }
};
ServerLoad loadOf(const nlohmann::json& status, const JobNeed& need);

// Picks the server for a job among `servers`; `claimsFile` records the picks of this
// user's qvb processes for a few seconds. Throws ClientError when none of them answers
// or none has a drive able to do the job.
std::string chooseServer(const std::vector<std::string>& servers, int defaultPort,
                         int timeoutSeconds, const JobNeed& need, const std::string& claimsFile);
