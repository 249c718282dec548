/*
 * Speaks the client's side of the QVB line protocol over one Connection. The constructor opens the
 * session in a fixed order: entry with or without TLS, the check of the certificate, the greeting
 * with the server's capabilities, then the commands that introduce this client. After that, a
 * command is one line sent and a reply read up to its OK or ERR, with parseLine splitting each
 * line on the way. While a long command runs, readReply also handles Ctrl-C, using `writing`,
 * `cancelled` and `pressesSeen` to decide between a warning and a cancel.
 */
#include "ServerLink.h"

#include "ArgumentEncoding.h"
#include "ClientError.h"
#include "Interrupt.h"
#include "KnownServers.h"
#include "Progress.h"

#include <cctype>
#include <cstdio>
#include <pwd.h>
#include <unistd.h>

namespace {
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Makes server text fit for an error message: at most 80 characters, with control characters
// replaced so that they do not reach the terminal.
std::string shown(const std::string& line) {
    std::string text;
    for (char c : line.substr(0, 80))
        text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    return text;
}

std::string localUserName() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? entry->pw_name : "unknown";
}
} // namespace

void serverRefused(const std::string& what, const std::string& text) {
    throw ClientError(what.empty() ? text : what + ": " + text, exitServer);
}

// The order matters: enter() settles whether the link is encrypted before a protocol line is read,
// and setProtocol goes before the commands whose arguments arg() encodes for that version. A step
// that fails throws, and the connection is closed with the `link` member.
ServerLink::ServerLink(const Settings& s, Progress* p) : settings(s), progress(p) {
    std::string host;
    int port = 0;
    splitServer(settings.server, settings.defaultPort, host, port);
    link = std::make_unique<Connection>(host, port);
    // An upload into a server that stopped reading ends like a silent reply does.
    link->setSendTimeout(settings.timeoutSeconds);
    enter();
    greet();
    must("setProtocol " + std::to_string(protocolVersion));
    must("system " + arg("qvb") + " " + arg(QVB_VERSION));
    must("user " + arg(settings.user.empty() ? localUserName() : settings.user) + " " +
         arg(localUserName()));
}

// After a failure the connection is only closed: the server may still be reading an
// upload's data, and waiting for its answer to "quit" would hang.
ServerLink::~ServerLink() = default;

std::string ServerLink::arg(const std::string& text) {
    return encodeArgument(text, protocolVersion);
}

void ServerLink::enter() {
    const int timeout = settings.timeoutSeconds * 1000;
    KnownServers known(settings.knownServers);
    std::string address = link->address();
    if (!settings.tls) {
        link->write("QVBP\n");
        return;
    }
    link->write("QVBPS\n");
    std::string line;
    if (!link->readLine(line, timeout))
        throw ClientError("the server at " + address + " closed the connection", exitConnection);
    if (line == "SSL: not available") {
        // An address with a kept fingerprint has used TLS before, so falling back to a plain link
        // is refused. An address without one goes on unencrypted.
        if (!settings.insecure && !known.lookup(address).empty())
            throw ClientError(address + " offered no TLS, but it did before: someone may be "
                                        "intercepting the connection (--insecure connects anyway)",
                              exitTrust);
        return;
    }
    if (!startsWith(line, "SSL: "))
        throw ClientError("the server at " + address + " sent garbage: \"" + shown(line) + "\"",
                          exitConnection);
    link->startTls();
    // With --insecure the certificate is neither compared nor recorded.
    if (settings.insecure)
        return;
    std::string fingerprint = link->fingerprint();
    switch (known.check(address, fingerprint)) {
    case KnownServers::Verdict::known:
        break;
    case KnownServers::Verdict::firstUse:
        if (progress != nullptr && progress->mode() == Progress::Mode::json)
            progress->event("trust", {{"server", address}, {"fingerprint", fingerprint}});
        else
            fprintf(stderr,
                    "qvb: first connection to %s; its certificate (SHA256 %s) is now trusted\n",
                    address.c_str(), fingerprint.c_str());
        break;
    case KnownServers::Verdict::changed:
        // Thrown while the constructor still runs, so login() cannot send a password over this
        // link.
        throw ClientError("the certificate of " + address + " has changed (kept: SHA256 " +
                              known.lookup(address) + ", now: SHA256 " + fingerprint +
                              "). Someone may be intercepting the connection; if the server "
                              "has a new certificate, remove its line from " +
                              known.path(),
                          exitTrust);
    }
}

void ServerLink::greet() {
    ServerReply greeting = readReply();
    for (const ServerLine& line : greeting.lines) {
        if (line.tag == "HINT")
            capabilities.insert(line.text);
        else if (line.tag == "INFO" && banner.empty())
            banner = line.text;
    }
    if (!greeting.ok)
        serverRefused(link->address() + " refuses the session", greeting.text);
    if (banner.rfind("QVBserver", 0) != 0)
        throw ClientError("the program at " + link->address() + " is not a QVBserver",
                          exitConnection);
    // Also true when the server answered "SSL: not available". The extra reply has to be read
    // here, or it would be taken for the answer to setProtocol and each later reply would be off
    // by one.
    if (!link->secure()) {
        // After a plain entry the end of its line is answered as an empty command.
        ServerReply rest = readReply();
        if (rest.ok)
            throw ClientError("the server at " + link->address() + " sent garbage", exitConnection);
    }
}

void ServerLink::login() {
    if (settings.user.empty())
        return;
    std::string password =
        obtainPassword(settings, "Password for " + settings.user + "@" + link->address() + ": ");
    ServerReply reply = command("login " + arg(settings.user) + " " + arg(password));
    if (!reply.ok)
        throw ClientError("login as " + settings.user + " refused: " + reply.text, exitServer);
    loginUser = settings.user;
}

bool ServerLink::hasCapability(const std::string& hint) const {
    return capabilities.count(hint) > 0 || !capability(hint).empty();
}

// Gives the value behind `word`: for "speed=8" or "speed 8", asking for "speed" gives "8". The
// separator check keeps "speeds=8" from matching.
std::string ServerLink::capability(const std::string& word) const {
    for (const std::string& c : capabilities) {
        if (c.size() > word.size() && startsWith(c, word) &&
            (c[word.size()] == ' ' || c[word.size()] == '='))
            return c.substr(word.size() + 1);
    }
    return "";
}

// Splits a line at its first blank. A head that starts with a digit is a numeric code, otherwise
// it is a tag.
ServerLine ServerLink::parseLine(const std::string& line) {
    ServerLine parsed;
    size_t blank = line.find(' ');
    std::string head = line.substr(0, blank);
    parsed.text = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (!head.empty() && std::isdigit(static_cast<unsigned char>(head[0]))) {
        for (char c : head)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                throw ClientError("the server sent garbage: \"" + shown(line) + "\"",
                                  exitConnection);
        // Six digits at most, so that a long number cannot overflow an int.
        parsed.code = std::stoi(head.substr(0, 6));
        // Lines of a job that holds a drive carry "W" + the drive index first.
        if (parsed.text.size() > 2 && parsed.text[0] == 'W' &&
            std::isdigit(static_cast<unsigned char>(parsed.text[1]))) {
            // For "W12 done" `end` is 3, so two characters from position 1 give drive 12 and the
            // text becomes "done". If other characters follow the digits, the text stays whole.
            size_t end = parsed.text.find(' ');
            std::string index = parsed.text.substr(1, end == std::string::npos ? end : end - 1);
            if (index.find_first_not_of("0123456789") == std::string::npos) {
                parsed.drive = std::stoi(index);
                parsed.text = end == std::string::npos ? "" : parsed.text.substr(end + 1);
            }
        }
        // This code is followed by 2048 raw bytes. They must be taken off the link now, or the
        // next readLine would read them as protocol text.
        if (parsed.code == 701) {
            parsed.data.resize(2048);
            link->readExact(parsed.data.data(), parsed.data.size(), settings.timeoutSeconds * 1000);
        }
        return parsed;
    }
    // Tags are words of letters and digits ("HINT", "CDRECORD", "QVBverify"); anything
    // else is not this protocol.
    bool known =
        !head.empty() && head.size() <= 32 && std::isalpha(static_cast<unsigned char>(head[0]));
    for (char c : head)
        known = known && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!known)
        throw ClientError("the server sent garbage: \"" + shown(line) + "\"", exitConnection);
    parsed.tag = head;
    return parsed;
}

void ServerLink::send(const std::string& line) {
    link->write(line + "\n");
}

// Reads lines until OK or ERR, which ends the reply and is neither passed to `onLine` nor kept in
// `lines`. A long command waits without a time limit and watches for Ctrl-C; a short one allows
// settings.timeoutSeconds for each line.
ServerReply ServerLink::readReply(const std::function<void(const ServerLine&)>& onLine,
                                  bool longCommand) {
    ServerReply reply;
    std::string line;
    for (;;) {
        if (longCommand) {
            Connection::Wait wait = link->waitReadable(onIdle ? 1000 : -1, !cancelled, pressesSeen);
            // The wait has a limit of 1000 ms only when `onIdle` is set, so the handler runs about
            // once a second while the server is silent.
            if (wait == Connection::Wait::timeout) {
                onIdle();
                continue;
            }
            // During writing, the first press sets `pressesSeen` to 1 and only warns; the next one
            // fails this test and cancels below. When nothing is being written, the first press
            // cancels at once.
            if (wait == Connection::Wait::interrupted && writing && pressesSeen == 0) {
                // A cancel now spoils the disc: the first Ctrl-C only says so.
                pressesSeen = interrupt::count();
                std::string warning = "qvb: the disc is being written; cancelling now spoils "
                                      "it. Press Ctrl-C again to cancel.";
                if (progress != nullptr)
                    progress->note("warning", warning);
                else
                    std::fprintf(stderr, "%s\n", warning.c_str());
                continue;
            }
            if (wait == Connection::Wait::interrupted) {
                // The server answers the job with its ERR once the drive is free again.
                pressesSeen = interrupt::count();
                // From now on the wait no longer looks for presses, so "cancel" is sent once.
                // Reading goes on, as the job's own reply is still to come.
                cancelled = true;
                link->write("cancel\n");
                if (progress != nullptr)
                    progress->note("cancel",
                                   "qvb: cancelling; waiting for the server to release the drive");
                continue;
            }
        }
        if (!link->readLine(line, longCommand ? -1 : settings.timeoutSeconds * 1000))
            throw ClientError("the server at " + link->address() + " closed the connection",
                              exitConnection);
        ServerLine parsed = parseLine(line);
        if (parsed.tag == "OK" || parsed.tag == "ERR") {
            reply.ok = parsed.tag == "OK";
            reply.text = parsed.text;
            return reply;
        }
        // Follows the server's hints to know whether a cancel would spoil the disc at this moment.
        if (parsed.tag == "HINT") {
            const std::string& t = parsed.text;
            if (t == "cdrecord started" || t == "growisofs started" || t == "blanking TOC" ||
                t == "dvd-format started")
                writing = true;
            else if (t == "verifying" || t == "writer reserved" || t == "CD detected")
                writing = false;
        }
        // Must run before the line is moved into `reply.lines`, which leaves `parsed` without its
        // text.
        if (onLine)
            onLine(parsed);
        // The sectors of an image are not kept: the caller writes them as they come.
        if (parsed.code != 701)
            reply.lines.push_back(std::move(parsed));
    }
}

ServerReply ServerLink::command(const std::string& line,
                                const std::function<void(const ServerLine&)>& onLine,
                                bool longCommand) {
    send(line);
    return readReply(onLine, longCommand);
}

ServerReply ServerLink::must(const std::string& line,
                             const std::function<void(const ServerLine&)>& onLine,
                             bool longCommand) {
    ServerReply reply = command(line, onLine, longCommand);
    if (!reply.ok) {
        // Only the command word goes into the message, not its arguments: "user a b" is reported
        // as "user".
        std::string word = line.substr(0, line.find(' '));
        serverRefused("the server refused \"" + word + "\"", reply.text);
    }
    return reply;
}

void ServerLink::quit() {
    // An ERR is ignored here, but a connection closed without a reply still throws. Meant for a
    // session that ended well, since the destructor does not send it.
    command("quit");
}
