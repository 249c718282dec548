// The verification program of simulation mode ("QVBverify-dummy"). There the server
// names a drive by its bus address or by the /dev node of its position, as the other
// emulated tools understand it; only the emulator knows which `disc` that is. This
// personality finds the disc of every drive named, answers "No medium found" for a
// drive without a medium or with its tray open, as the verifier does for a real drive,
// and hands the comparison to the real verifier beside the emulator, so that what is
// compared in simulation mode is what was written.
#include "Drive.h"
#include "Tools.h"
#include "Util.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int noMediumStatus = 3; // the verifier's exit status without a disc
constexpr int troubleStatus = 2;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Replaces an emulated drive's name by its disc; false when it has no medium to read.
bool resolve(std::string& device) {
    Drive drive;
    if (!locateDrive(device, drive))
        return true; // not an emulated drive: the verifier opens it as it is
    MediumState state = drive.load();
    if (state.trayOpen || !state.hasMedium())
        return false;
    device = drive.disc();
    return true;
}

std::string verifierPath() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    self[n] = '\0';
    std::string path = self;
    return path.substr(0, path.rfind('/') + 1) + "QVBverify";
}

} // namespace

int verifierMain(const std::vector<std::string>& args) {
    std::vector<std::string> argv = args;
    if (!argv.empty()) {
        bool header = argv[0] == "-readISOHeader";
        // The disc comes last; in compare mode a source that is no file is a master
        // in an emulated reader.
        std::vector<size_t> devices = {argv.size() - 1};
        if (!header && argv.size() >= 2 && !exists(argv[argv.size() - 2]))
            devices.push_back(argv.size() - 2);
        for (size_t i : devices) {
            if (!resolve(argv[i])) {
                out("%s: No medium found\n", argv[i].c_str());
                return noMediumStatus;
            }
        }
    }
    std::string verifier = verifierPath();
    std::vector<char*> list;
    list.push_back(const_cast<char*>(verifier.c_str()));
    for (std::string& a : argv)
        list.push_back(a.data());
    list.push_back(nullptr);
    fflush(stdout);
    execv(verifier.c_str(), list.data());
    out("cannot run %s: %s\n", verifier.c_str(), strerror(errno));
    return troubleStatus;
}
