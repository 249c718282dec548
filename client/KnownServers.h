#pragma once

#include <string>

// Trust on first use for the servers' TLS certificates. The file holds one line per
// server, "HOST:PORT SHA256 FINGERPRINT" (the fingerprint in the colon-separated form
// openssl prints, so an administrator can compare it with the server's ssl.pem);
// lines starting with "#" are comments.
class KnownServers {
public:
    explicit KnownServers(std::string path) : file(std::move(path)) {}

    const std::string& path() const { return file; }
    // The fingerprint kept for `address`, empty when none.
    std::string lookup(const std::string& address) const;
    // Appends the line for a new server (the directory made with mode 0700, the file 0600).
    void remember(const std::string& address, const std::string& fingerprint) const;

    enum class Verdict { known, firstUse, changed };
    // Compares with the kept fingerprint and remembers a server seen for the first time.
    Verdict check(const std::string& address, const std::string& fingerprint) const;

private:
    std::string file;
};
