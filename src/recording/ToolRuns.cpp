// What every tool procedure of a recording job does alike: start the tool with its
// output log, pass progress on to the client.
#include "foundation/Process.h"
#include "protocol/Server.h"

#include <memory>

void Server::startLogged(Process& p, bool separateStderr) {
    p.logCommandLine();
    std::unique_ptr<String> outputLog(nextOutputLogName());
    p.setOutputLog(outputLog->cString());
    p.start(nullptr, separateStderr);
}

std::function<void(const char*)> Server::hintSink() {
    return [this](const char* text) { sendInfo("HINT", "%s", text); };
}
