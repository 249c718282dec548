/*
 * Walks the given paths depth first and lists what will lie on the disc, collecting problems
 * instead of stopping at the first. walkTree() sends directories to contents() and plain files to
 * file(); contents() calls entry() for each child, which calls contents() again for a
 * subdirectory. One Walker serves all paths, so its set of names also finds clashes between
 * separate arguments.
 */
#include "LocalTree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
struct Walker {
    LocalTree& tree;
    bool checkReadable;
    std::set<std::string> names;
    std::vector<std::pair<dev_t, ino_t>> open; // directories being walked (loop check)

    void problem(const std::string& path, const std::string& text) {
        tree.problems.push_back(path + ": " + text);
    }

    void claim(const std::string& name, const std::string& local) {
        if (!names.insert(name).second)
            problem(local, "\"" + name + "\" is on the disc twice");
    }

    void file(const std::string& name, const std::string& local, const struct stat& st) {
        if (checkReadable) {
            // Opening is the real test of readability; a file that fails it is neither listed nor
            // counted.
            int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            if (fd < 0) {
                problem(local, strerror(errno));
                return;
            }
            close(fd);
        }
        claim(name, local);
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
        tree.entries.push_back({name, local, false, st.st_size, st.st_mode & 07777, st.st_mtime});
        tree.totalBytes += st.st_size;
        ++tree.files;
    }

    // The contents of `local` below the disc path `prefix` ("" for the top).
    void contents(const std::string& prefix, const std::string& local, const struct stat& st) {
        // Device and inode identify a directory whatever link led to it. Only those on the current
        // path count, so two links side by side to one directory are no loop.
        for (const auto& [dev, ino] : open)
            if (dev == st.st_dev && ino == st.st_ino) {
                problem(local, "a link leads back into its own directory");
                return;
            }
        DIR* dir = opendir(local.c_str());
        if (dir == nullptr) {
            problem(local, strerror(errno));
            return;
        }
        std::vector<std::string> children;
        while (dirent* entry = readdir(dir)) {
            std::string child = entry->d_name;
            if (child != "." && child != "..")
                children.push_back(child);
        }
        // Closed before descending, so that a deep tree does not hold one descriptor per level.
        closedir(dir);
        // readdir() promises no order; sorting makes the listing repeatable.
        std::sort(children.begin(), children.end());
        open.push_back({st.st_dev, st.st_ino});
        for (const std::string& child : children)
            entry(prefix.empty() ? child : prefix + "/" + child, local + "/" + child);
        open.pop_back();
    }

    void entry(const std::string& name, const std::string& local) {
        struct stat st {};
        if (stat(local.c_str(), &st) != 0) {
            // stat() follows links, so a dangling one ends in ENOENT although its name was just
            // listed.
            problem(local, errno == ENOENT ? "a link that leads nowhere" : strerror(errno));
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            claim(name, local);
            contents(name, local, st);
            tree.entries.push_back({name, local, true, 0, st.st_mode & 07777, st.st_mtime});
        } else if (S_ISREG(st.st_mode)) {
            file(name, local, st);
        } else {
            problem(local, "neither a file nor a directory");
        }
    }
};

std::string baseName(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

LocalTree walkTree(const std::vector<std::string>& paths, bool readable) {
    LocalTree tree;
    Walker walker{tree, readable, {}, {}};
    for (const std::string& path : paths) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            walker.problem(path, strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // The directory's own name is not claimed, only its contents: "a" and "b" both holding
            // "docs" are reported as a clash.
            walker.contents("", path, st);
            tree.singleDirectory = paths.size() == 1;
            tree.rootMode = st.st_mode & 07777;
            tree.rootMtime = st.st_mtime;
        } else if (S_ISREG(st.st_mode))
            walker.file(baseName(path), path, st);
        else
            walker.problem(path, "neither a file nor a directory");
    }
    return tree;
}
