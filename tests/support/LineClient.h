#pragma once

#include <chrono>
#include <string>
#include <vector>

// The answer to one command: the INFO, HINT and numbered lines on the way, and
// the final "OK ..." or "ERR ..." line.
struct Reply {
    std::vector<std::string> lines;
    std::string final; // whole final line without the newline; empty when the connection ended
    bool ok() const { return final.rfind("OK", 0) == 0; }
    bool error() const { return final.rfind("ERR", 0) == 0; }
    // The text after "OK " or "ERR ".
    std::string text() const;
    bool hasLine(const std::string& line) const;
};

// A client of the command protocol over TCP.
class LineClient {
public:
    enum class Entry {
        qvbp,  // sends "QVBP" first, so the session starts at once
        silent // sends nothing and waits for the greeting like the applet
    };

    explicit LineClient(int port, Entry entry = Entry::qvbp,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;
    ~LineClient();

    // The greeting, read by the constructor.
    const Reply& greeting() const { return greet; }
    // The answer to the rest of the "QVBP" line.
    const Reply& entry() const { return entryReply; }
    Reply command(const std::string& line);
    void sendRaw(const std::string& bytes);
    // Reads lines up to and including the next final reply.
    Reply readReply();
    // One line, without the newline; false at the end of the connection or on time-out.
    bool readLine(std::string& line);
    // True when the server has closed the connection (reads until the end).
    bool closedByServer();
    void close();

    static bool canConnect(int port);
    static int connectTo(int port);

private:
    int fd;
    std::chrono::milliseconds timeout;
    std::string buffered;
    bool ended = false; // the server closed the connection
    Reply greet;
    Reply entryReply;
};
