#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// One entry of the tree a disc is made from.
struct TreeEntry {
    std::string name;  // path on the disc, relative, "/"-separated
    std::string local; // path on this machine
    bool directory = false;
    off_t size = 0;
    mode_t mode = 0;
    time_t mtime = 0;
};

// The files and directories of the given paths, as they will lie on the disc: a
// directory contributes its contents at the top, a file itself under its name.
// Directories come after their contents, so that their times can be set last.
// Links are followed (the image is made with links followed as well).
struct LocalTree {
    std::vector<TreeEntry> entries;
    off_t totalBytes = 0;
    size_t files = 0;
    // Problems found while walking: unreadable files and directories, special files,
    // names used twice, link loops. Nothing is uploaded when there is any.
    std::vector<std::string> problems;
    // With a single directory given: its mode and time, which the top of the disc takes.
    bool singleDirectory = false;
    mode_t rootMode = 0;
    time_t rootMtime = 0;
};

// `readable` false skips the test that each file opens for reading.
LocalTree walkTree(const std::vector<std::string>& paths, bool readable = true);
