#pragma once

#include <string>

// QVBverify may be installed setuid root so that it can open drives the server user
// cannot. Root is used only to open device nodes; everything else (source trees, image
// files, the emulator's disc files) is opened as the user who ran us, and root is given
// up for good before the first byte is compared.
class Privileges {
public:
    // Opens `path` for reading. For a drive (`drive` true) a missing node or an empty
    // tray throws NoMediumError; every other failure throws VerifyError.
    static int openForReading(const std::string& path, bool drive);
    static void drop();

private:
    static bool elevated();
};
