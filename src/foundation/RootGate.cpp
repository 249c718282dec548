#include "foundation/RootGate.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>

namespace {

String gatePath() {
    return theConfig.getActiveValue("rootGatePath");
}

// Writes everything unless the helper stops reading; its result tells the rest.
void writeAll(Process& gate, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = gate.writeStdin(text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd p = {gate.stdinWriteFd(), POLLOUT, 0};
            poll(&p, 1, -1);
        } else {
            return;
        }
    }
}

// The helper is ours and does not echo its input, but a password must never reach the log.
std::string masked(const char* line, const char* password) {
    std::string text = line;
    size_t n = strlen(password);
    if (n == 0)
        return text;
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 4))
        text.replace(at, n, "xxxx");
    return text;
}

int runLogged(const char* argument, std::vector<String>* lines, const char* extra1 = nullptr,
              const char* extra2 = nullptr) {
    Process gate(gatePath().cString());
    gate.addArg("%s", argument);
    if (extra1 != nullptr)
        gate.addArg("%s", extra1);
    if (extra2 != nullptr)
        gate.addArg("%s", extra2);
    gate.setOutputLog(nullptr);
    gate.start(nullptr, false);
    while (const char* line = gate.nextLine(0)) {
        if (lines != nullptr)
            lines->emplace_back(line);
    }
    return gate.getResult();
}

} // namespace

void RootGate::authenticatePAM(const char* user, const char* password) {
    Process gate(gatePath().cString());
    gate.addArg("-pam");
    gate.start(nullptr, false);
    writeAll(gate, std::string(user) + "\n" + password + "\n");
    gate.closeStdin();
    bool authenticated = false;
    while (const char* line = gate.nextLine(0)) {
        theLog.log(3, masked(line, password).c_str());
        if (strstr(line, "authenticated") != nullptr)
            authenticated = true;
    }
    if (gate.getResult() != 0 || !authenticated)
        throw new Exception("Could not authenticate with PAM");
}

int RootGate::prepareDevice(const char* devicePath, int uid) {
    std::string dev = std::string("dev=") + devicePath;
    std::string id = "uid=" + std::to_string(uid);
    return runLogged("-prepareDevice", nullptr, dev.c_str(), id.c_str());
}

std::vector<String> RootGate::listIDEDevices() {
    std::vector<String> lines;
    runLogged("-listIDEDevices", &lines);
    return lines;
}

int RootGate::scsi() {
    return runLogged("-scsi", nullptr);
}
