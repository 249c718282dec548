#pragma once

#include <string>
#include <sys/types.h>

// An image being downloaded: written beside its final name (".part") and renamed to it
// only when complete, so that a broken download never looks like an image. Unless
// committed, the partial file is removed.
class ImageFile {
public:
    explicit ImageFile(std::string path);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    void write(const char* data, size_t size);
    // Zero bytes up to the next whole sector of 2048 bytes.
    void padToSector();
    // Flushes, closes and gives the file its final name.
    void commit();

    off_t size() const { return written; }
    const std::string& partialPath() const { return partial; }

private:
    std::string path;
    std::string partial;
    int fd = -1;
    off_t written = 0;
    bool committed = false;
};
