/*
 * Runs an external helper program, one process per call, and turns its output and result into a
 * return value or an exception. The path set by configure is copied out under a mutex for each
 * run, so a reload affects only later calls. Device and SCSI calls share runLogged, while the PAM
 * check sends its credentials over standard input.
 */
#include "foundation/RootGate.h"

#include "foundation/Exception.h"
#include "foundation/Immortal.h"
#include "foundation/Log.h"
#include "foundation/Process.h"

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Guards gateProgram; taken with no other lock held.
std::mutex settingsLock;
// Ready before the configuration (priority 103) hands over its first settings, and
// left alive at exit for the threads that still run.
__attribute__((init_priority(102))) Immortal<String> gateHolder;
String& gateProgram = gateHolder.value;

String gatePath() {
    std::lock_guard<std::mutex> guard(settingsLock);
    return gateProgram;
}

// The helper is ours and does not echo its input, but a password must never reach the log.
std::string masked(const char* line, const char* password) {
    std::string text = line;
    size_t n = strlen(password);
    // An empty search string matches at every position, so the loop below would insert masks
    // without end.
    if (n == 0)
        return text;
    // The search resumes behind the four mask characters: with password "x", "x1" becomes "xxxx1"
    // and the mask is not matched again.
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 4))
        text.replace(at, n, "xxxx");
    return text;
}

int runLogged(const char* argument, std::vector<String>* lines, const char* extra1 = nullptr,
              const char* extra2 = nullptr) {
    Process gate(gatePath().cString());
    // The fixed "%s" keeps a percent sign in an argument from being read as a conversion.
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
    // Command-line arguments would show up in the process list; standard input does not.
    gate.writeAllToStdin(std::string(user) + "\n" + password + "\n");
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

void RootGate::configure(const RootGateSettings& settings) {
    std::lock_guard<std::mutex> guard(settingsLock);
    gateProgram = settings.program;
}

int RootGate::prepareDevice(const char* devicePath, int uid) {
    // For /dev/sdb and uid 1000 the helper gets "dev=/dev/sdb" and "uid=1000".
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
