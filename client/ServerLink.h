#pragma once

#include "Connection.h"
#include "Settings.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Progress;

// One line from the server on the way to a final reply.
struct ServerLine {
    std::string tag;  // "INFO", "HINT", "CDRECORD", "MKISOFS", ... or "" for a numbered line
    int code = 0;     // numbered lines: 199, 701, 702, 901 ... 905
    int drive = -1;   // numbered lines with a "W" prefix: the drive index
    std::string text; // after the tag or code (and the drive prefix)
    std::string data; // 701: the 2048 bytes of the sector
};

struct ServerReply {
    bool ok = false;
    std::string text; // after "OK " or "ERR "
    std::vector<ServerLine> lines;
};

// A logged-in command session with the server, as the protocol's client side: the
// entry ("QVBPS" with TLS where offered, else "QVBP"), the certificate check, the
// greeting, protocol version 5, the login, and commands with their replies.
class ServerLink {
public:
    // The protocol version the client speaks; it decides the argument encoding.
    static constexpr int protocolVersion = 5;

    explicit ServerLink(const Settings& settings, Progress* progress = nullptr);
    ~ServerLink();

    // Logs in when the settings name a user (the password as obtainPassword finds it).
    void login();
    const std::string& user() const { return loginUser; }

    Connection& connection() { return *link; }
    bool hasCapability(const std::string& hint) const;
    // The value after a capability word ("maxSpeed 8" gives "8"), empty when absent.
    std::string capability(const std::string& word) const;
    const std::string& serverName() const { return banner; }

    // Encodes one argument word for this session.
    static std::string arg(const std::string& text);

    // Sends a command line and reads up to its final reply. `onLine` sees every line on
    // the way. A long command waits without a limit (the connection's keep-alive notices
    // a vanished server); an ordinary one throws after the configured silence.
    ServerReply command(const std::string& line,
                        const std::function<void(const ServerLine&)>& onLine = nullptr,
                        bool longCommand = false);
    // Like command, but an "ERR " reply throws ClientError with its text.
    ServerReply must(const std::string& line,
                     const std::function<void(const ServerLine&)>& onLine = nullptr,
                     bool longCommand = false);
    // Sends a line whose reply is read by the next readReply (uploads send data first).
    void send(const std::string& line);
    ServerReply readReply(const std::function<void(const ServerLine&)>& onLine = nullptr,
                          bool longCommand = false);

    // Called about once a second while a long command waits for the server's next
    // line (the display's clock); null: none.
    void setIdle(std::function<void()> idle) { onIdle = std::move(idle); }

    // Whether Ctrl-C sent "cancel" during the last long command.
    bool cancelSent() const { return cancelled; }

    // Ends the session politely ("quit").
    void quit();

private:
    void enter();
    void greet();
    ServerLine parseLine(const std::string& line);

    Settings settings;
    Progress* progress;
    std::unique_ptr<Connection> link;
    std::set<std::string> capabilities;
    std::string banner;
    std::string loginUser;
    bool cancelled = false;
    // Ctrl-C presses already answered, and whether the server is writing a disc now
    // (from "cdrecord started" until the write is over), when a cancel spoils it.
    int pressesSeen = 0;
    bool writing = false;
    std::function<void()> onIdle;
};

// "ERR " texts of the server shown to the user: a ClientError with exitServer.
[[noreturn]] void serverRefused(const std::string& what, const std::string& text);
