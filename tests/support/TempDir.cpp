/*
 * Gives tests a scratch directory and plain file helpers that work on whole contents as byte
 * strings. The class builds its paths and leaves the reading and writing to the free functions,
 * which also work outside it.
 */
#include "TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>

TempDir::TempDir(const char* prefix) {
    // mkdtemp replaces the six X in place, so afterwards the pattern holds the real path.
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    // Directories made with mode 0700 by other users' code are still ours to remove.
    std::filesystem::remove_all(dir, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::filesystem::path p = file(name);
    std::filesystem::create_directories(p.parent_path());
    writeFile(p, content);
}

std::string TempDir::read(const std::string& name) const {
    return readFile(file(name));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string seededBytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        // Unsigned overflow wraps, so the sequence repeats exactly. Seed 0 starts with x = 1,
        // which becomes 1103527590; shifted by 16 that is 16838, and its low byte 198 is stored.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

std::map<std::string, std::string> treeSnapshot(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string path = entry.path().string();
        std::string relative = path.substr(root.size());
        // Links are tested first because is_directory() follows them.
        if (entry.is_symlink())
            entries[relative] = "link " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            entries[relative] = "directory";
        else
            entries[relative] = "file " + readFile(path);
    }
    return entries;
}
