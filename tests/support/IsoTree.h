#pragma once

#include <map>
#include <string>
#include <vector>

// Reading back what a recording made, with the Debian tools.

// Runs a tool to its end and returns its output; a failure fails the test.
std::string toolOutput(const std::vector<std::string>& argv);

// File names with their size and a digest of their bytes, so that a failed comparison
// stays readable.
std::map<std::string, std::string> fingerprint(const std::map<std::string, std::string>& files);

// The files of an ISO 9660 session on a disc file, read with isoinfo (Rock Ridge names),
// as `fingerprint` gives them.
std::map<std::string, std::string> readTree(const std::string& disc, long long sessionStart = 0);
