#pragma once

#include "protocol/ServerPro.h"
#include "writers/HeldDrive.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Socket;

// A command session on this thread over a socket pair, its client's bytes collected
// by a reader thread, and a writer held for this thread the way a reservation does,
// so that the recording procedures can be called directly.
class JobSession {
public:
    // `make` builds the session object when a test needs a subclass of its own.
    using Maker = std::function<std::unique_ptr<ServerPro>(Socket*)>;
    explicit JobSession(const Maker& make = nullptr);
    ~JobSession();

    // Sends the lines and "quit" and runs the command loop to its end (one run per object).
    void run(const std::vector<std::string>& lines);
    // Sends raw bytes to the session (for example "cancel" while a job runs).
    void send(const std::string& bytes);
    // The session's data directory (its first item); empty without one.
    std::string dataDirectory();
    // Reserves drive `writer` with a fresh medium description; the procedures are
    // handed the drive as a job holds it.
    HeldDrive& holdWriter(int writer);
    // The drive holdWriter reserved; null before.
    HeldDrive* heldDrive() { return held.get(); }
    HeldDrive& drive() { return *held; }
    // Every byte the client has received so far.
    std::string received();
    // The text lines received so far (raw sector data is not split out).
    std::vector<std::string> lines();
    bool hasLine(const std::string& line);
    // The lines that begin with `prefix`.
    std::vector<std::string> linesWith(const std::string& prefix);

    ServerPro& server() { return *session; }

private:
    int clientFd = -1;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<ServerPro> session;
    int heldWriter = -1;
    std::unique_ptr<HeldDrive> held;
    std::thread reader;
    std::atomic<bool> runEnded{false};
    // Guards bytes; taken by the reader thread and the test, no other lock held.
    std::mutex bytesLock;
    std::string bytes;
};
