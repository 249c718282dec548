// qvbsim: the drive emulator. Started as `qvbsim` it runs the control verbs; started
// through one of its links it is the drive tool named before "-dummy".
#include "Tools.h"
#include "Util.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    // Tools whose reader went away end quietly, as the real ones do on a broken pipe.
    signal(SIGPIPE, SIG_DFL);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string name = baseName(argc > 0 ? argv[0] : "qvbsim");
    if (endsWith(name, "-dummy"))
        name = name.substr(0, name.size() - 6);
    struct Personality {
        const char* name;
        int (*run)(const std::vector<std::string>&);
    };
    static const Personality personalities[] = {
        {"cdrecord", cdrecordMain},       {"wodim", cdrecordMain},
        {"readcd", readcdMain},           {"readom", readcdMain},
        {"cdrdao", cdrdaoMain},           {"growisofs", growisofsMain},
        {"dvd+rw-format", dvdFormatMain}, {"dvd+rw-mediainfo", mediainfoMain},
        {"QVBverify", verifierMain}};
    for (const Personality& p : personalities)
        if (name == p.name) {
            int result = p.run(args);
            fflush(stdout);
            return result;
        }
    return controlMain(args);
}
