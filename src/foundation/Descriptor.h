#pragma once

#include <cstdio>
#include <dirent.h>
#include <memory>
#include <unistd.h>

// Owns a file descriptor and closes it when the scope ends (-1: none).
class Descriptor {
public:
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0)
            close(fd);
    }
    int get() const { return fd; }
    int release() {
        int d = fd;
        fd = -1;
        return d;
    }

private:
    int fd;
};

// The same for stdio streams and directory streams.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;
using DirHandle = std::unique_ptr<DIR, DirCloser>;
