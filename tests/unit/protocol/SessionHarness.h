#pragma once

#include "protocol/ServerPro.h"

#include <memory>
#include <string>
#include <vector>

class Socket;

// A command session on this thread over a socket pair, in a temporary installation
// whose configuration every protocol test shares.
namespace protocoltest {

const std::string& dir();
std::string logDir();
std::string exportDir();
// Loads the shared configuration again with `extra` lines appended.
void loadConfig(const std::string& extra = "");

// The session object of one connection; the test plays the client.
class Conversation {
public:
    Conversation();
    ~Conversation();

    // Sends the lines and "quit", runs the session to its end, and returns every line
    // it wrote after the greeting, without the reply to "quit".
    std::vector<std::string> run(const std::vector<std::string>& lines);
    // The lines the session has written since the last call, without their "\n".
    std::vector<std::string> output();

    ServerPro& server() { return *session; }

private:
    int clientFd = -1;
    std::unique_ptr<Socket> socket;
    std::unique_ptr<ServerPro> session;
    std::string received;
};

} // namespace protocoltest
