/*
 * Reads a disc file back by running isoinfo, once to list the files and once more per file to
 * extract it, then reduces the contents to sizes and hashes. Tool failures are reported through
 * gtest expectations, so reading goes on after one.
 */
#include "IsoTree.h"

#include "DaemonProcess.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

std::string toolOutput(const std::vector<std::string>& argv) {
    std::string out;
    int status = runProgram(argv, out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << ": " << out;
    return out;
}

// std::hash promises equal values only within one run of a program, so compare prints made in the
// same process and never store them.
std::map<std::string, std::string> fingerprint(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> prints;
    for (const auto& [name, data] : files)
        prints[name] = std::to_string(data.size()) + " bytes, " +
                       std::to_string(std::hash<std::string>()(data));
    return prints;
}

std::map<std::string, std::string> readTree(const std::string& disc, long long sessionStart) {
    std::vector<std::string> base = {"/usr/bin/isoinfo", "-R", "-i", disc};
    if (sessionStart > 0) {
        base.push_back("-T");
        base.push_back(std::to_string(sessionStart));
    }
    std::vector<std::string> list = base;
    list.push_back("-l");
    std::istringstream listing(toolOutput(list));
    std::map<std::string, std::string> files;
    std::string dir;
    for (std::string line; std::getline(listing, line);) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            // 21 is the length of the prefix matched above. The directory applies to the entries
            // that follow, until the next such line.
            dir = line.substr(21);
            while (!dir.empty() && dir.back() == ' ')
                dir.pop_back();
            continue;
        }
        // Only regular files start with '-'.
        if (line.size() < 2 || line[0] != '-')
            continue;
        // The name follows the closing bracket of the extent field.
        size_t bracket = line.rfind("] ");
        if (bracket == std::string::npos)
            continue;
        size_t from = line.find_first_not_of(' ', bracket + 1);
        std::string name = from == std::string::npos ? "" : line.substr(from);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        std::string path = dir + name;
        std::vector<std::string> extract = base;
        extract.push_back("-x");
        extract.push_back(path);
        // The key drops the leading slash: "/docs/" and "a.txt" give "docs/a.txt".
        files[path.substr(1)] = toolOutput(extract);
    }
    return fingerprint(files);
}
