#pragma once

#include <cstddef>
#include <map>
#include <string>

// A directory below /tmp that is removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const char* prefix = "qvbtest");
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return dir; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Writes `content` to the file `name` below the directory (parents created).
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::string dir;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// n bytes of every value, the same for a seed and different for every seed.
std::string seededBytes(size_t n, unsigned seed);
// What stands below a directory: every relative path with its kind, a file's bytes,
// a link's target. Links are not followed.
std::map<std::string, std::string> treeSnapshot(const std::string& root);
