#pragma once

#include "LineConnection.h"

#include <chrono>
#include <string>

// A client of the command protocol over TCP.
class LineClient : public LineConnection {
public:
    enum class Entry {
        qvbp,  // sends "QVBP" first, so the session starts at once
        silent // sends nothing and waits for the greeting like the applet
    };

    explicit LineClient(int port, Entry entry = Entry::qvbp,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The greeting, read by the constructor.
    const Reply& greeting() const { return greet; }
    // The answer to the rest of the "QVBP" line.
    const Reply& entry() const { return entryReply; }

    static bool canConnect(int port);
    static int connectTo(int port);

private:
    Reply greet;
    Reply entryReply;
};
