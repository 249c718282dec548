#pragma once

// What the fuzz targets share: the input as a file, a scratch directory for the whole
// run and a configuration whose directories lie in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

// A private directory, removed when the run ends.
const std::string& scratch();

// Writes the bytes as the whole file.
void writeFile(const std::string& path, const uint8_t* data, size_t size);

// The input as an anonymous in-memory file; readers open it by path().
class MemFile {
public:
    MemFile(const uint8_t* data, size_t size) : fd(memfd_create("fuzz-input", 0)) {
        if (fd < 0)
            abort();
        size_t done = 0;
        while (done < size) {
            ssize_t n = write(fd, data + done, size - done);
            if (n <= 0)
                abort();
            done += static_cast<size_t>(n);
        }
        lseek(fd, 0, SEEK_SET);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    ~MemFile() { close(fd); }
    int descriptor() const { return fd; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }

private:
    int fd;
};

// Calls `f` with every line of the data (without its newline), the last one also
// when it has no newline.
template <typename F> void forEachLine(const uint8_t* data, size_t size, F f) {
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        f(line.c_str());
        at = end + 1;
    }
}

// Loads a configuration with logDir, spoolDir, httpDir, exportDir and projectsDir
// below the scratch directory, plus the extra lines; the log stays closed.
void configure(const std::string& extra = "");

// The configuration file `configure` wrote, for targets that replace it.
std::string configPath();

// Brings the configuration back to its state after `configure` before a target reads
// a file of its own: the error record cleared and every item at its default. Only
// when a run left items behind (a "device." line makes one) is the whole
// configuration loaded again, which costs far more than the reading under test.
void restoreConfiguration();

} // namespace fuzz
