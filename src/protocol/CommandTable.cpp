#include "protocol/Server.h"

#include <strings.h>

// The commands of the client protocol. A command added by a subsystem is one
// line here and a member function in that subsystem's folder.
const Server::Command Server::commandTable[] = {
    {"client", &Server::cmdOK},
    {"noop", &Server::cmdOK},
    {"quit", &Server::cmdQuit},
    {"setProtocol", &Server::cmdSetProtocol},
    {"system", &Server::cmdSystem},
    {"user", &Server::cmdUser},
    {"vm", &Server::cmdOK},
    {nullptr, nullptr},
};

const Server::Command* Server::findCommand(const char* word) {
    for (const Command* c = commandTable; c->name != nullptr; c++)
        if (strcasecmp(c->name, word) == 0)
            return c;
    return nullptr;
}
