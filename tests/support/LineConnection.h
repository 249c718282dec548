#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <sys/types.h>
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

// The client side of a command protocol connection: lines read through a buffer with
// a time-out, and replies collected up to their final line. The bytes go over the
// socket itself; a subclass with another layer on it (SSL) moves them through that.
class LineConnection {
public:
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;
    virtual ~LineConnection();

    Reply command(const std::string& line);
    // The same, running `atCue` once when the first line that begins with `cue`
    // arrives (a test inserts the medium the server has just asked for).
    Reply command(const std::string& line, const std::string& cue,
                  const std::function<void()>& atCue);
    void sendRaw(const std::string& bytes);
    // Reads lines up to and including the next final reply.
    Reply readReply(const std::string& cue = "", const std::function<void()>& atCue = nullptr);
    // One line, without the newline; false at the end of the connection or on time-out.
    bool readLine(std::string& line);
    // True when the server has closed the connection (reads until the end).
    bool closedByServer();
    virtual void close();
    // The connected socket, for tests that watch it themselves.
    int descriptor() const { return fd; }

protected:
    // Takes over the connected socket `fd` (-1 when the connection failed).
    LineConnection(int fd, std::chrono::milliseconds timeout);

    // One transfer each: the number of bytes moved, 0 when interrupted before any
    // (try again), -1 at the end of the connection or on failure.
    virtual ssize_t receive(char* buffer, size_t size);
    virtual ssize_t transmit(const char* bytes, size_t size);
    // True when bytes wait inside the layer where poll() on the socket cannot see them.
    virtual bool holdsBytes() const { return false; }

    int fd;
    std::chrono::milliseconds timeout;
    std::string buffered; // received, not yet taken as lines
    bool ended = false;   // the server closed the connection
};
