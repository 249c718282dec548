/*
 * Keeps one certificate fingerprint for each server address in a text file and judges the one a
 * server presents now. check() looks the address up, stores the fingerprint if there was none, and
 * otherwise compares the two. A differing fingerprint is reported and never written, so the
 * verdict stays the same until the file is edited.
 */
#include "KnownServers.h"

#include "ClientError.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

std::string KnownServers::lookup(const std::string& address) const {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string host, kind, fingerprint;
        // A short comment line fails to give three words; a longer one is caught by its "#".
        if (!(words >> host >> kind >> fingerprint) || host[0] == '#')
            continue;
        // The first match wins, so a line appended later for the same address has no effect.
        if (host == address && kind == "SHA256")
            return fingerprint;
    }
    return "";
}

void KnownServers::remember(const std::string& address, const std::string& fingerprint) const {
    std::filesystem::path parent = std::filesystem::path(file).parent_path();
    std::error_code ignored;
    if (!parent.empty() && !std::filesystem::exists(parent)) {
        // Errors are ignored here because open() below fails and reports them.
        std::filesystem::create_directories(parent, ignored);
        std::filesystem::permissions(parent, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ignored);
    }
    int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ClientError("cannot write " + file + ": " + strerror(errno));
    std::string line = address + " SHA256 " + fingerprint + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    bool failed = n != static_cast<ssize_t>(line.size()) || fsync(fd) != 0;
    close(fd);
    if (failed)
        throw ClientError("cannot write " + file + ": " + strerror(errno));
}

KnownServers::Verdict KnownServers::check(const std::string& address,
                                          const std::string& fingerprint) const {
    std::string kept = lookup(address);
    if (kept.empty()) {
        remember(address, fingerprint);
        return Verdict::firstUse;
    }
    // Hex digits may differ in case.
    return strcasecmp(kept.c_str(), fingerprint.c_str()) == 0 ? Verdict::known : Verdict::changed;
}
