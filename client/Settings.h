#pragma once

#include <string>

// Where and as whom to connect. Filled from, in rising order of weight: the defaults,
// the user's configuration file, the environment (QVB_SERVER, QVB_USER, QVB_PASSWORD)
// and the command line.
struct Settings {
    std::string server = "localhost"; // HOST[:PORT], or several of them: "A,B"
    bool discover = false;            // the servers are those DNS-SD finds
    int defaultPort = 12411;
    std::string user;         // empty: no login (anonymous use, where the server allows it)
    std::string password;     // from QVB_PASSWORD; empty: the file, else a prompt
    std::string passwordFile; // first line is the password
    bool tls = true;          // enter with "QVBPS" and use TLS when the server offers it
    bool insecure = false;    // skip the certificate check
    std::string knownServers; // the trust file
    int timeoutSeconds = 60;  // silence allowed in an ordinary command
    bool localUpload = true;  // let the server link big files when it runs on this machine
    std::string configFile;   // the file read (for messages)
};

// The directory of the user's files: $XDG_CONFIG_HOME/qvb or ~/.config/qvb.
std::string configDirectory();

// Reads `path` into `settings` ("key = value" lines, "#" comments). A missing file is
// no error unless `mustExist`; an unknown key or a bad value throws ClientError naming
// the file and the line.
void readSettingsFile(const std::string& path, Settings& settings, bool mustExist);
// Applies QVB_SERVER, QVB_USER and QVB_PASSWORD.
void readSettingsEnvironment(Settings& settings);

// The password for the login: QVB_PASSWORD, the password file, else asked on the
// terminal without echo. Throws ClientError when none can be had.
std::string obtainPassword(const Settings& settings, const std::string& prompt);
// Asks for a text on the terminal, without echo when `secret`.
std::string askTerminal(const std::string& prompt, bool secret);
