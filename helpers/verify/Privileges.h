#pragma once

#include <string>

// QVBverify may be installed setuid root so that it can open drives the server user
// cannot. From the first instruction on it works with the rights of the user who ran
// us: source trees, image files and the emulator's disc files are opened that way.
// Root is taken back only for a device the caller could not open, and what root opened
// is checked on its descriptor (a CD/DVD block device or a SCSI generic node, nothing
// else) before the first byte is read. Root is given up for good before any comparing.
class Privileges {
public:
    // Lowers the effective user to the real one, keeping root as the saved id.
    static void lower();
    // Opens `path` for reading. For a drive (`drive` true) a missing node or an empty
    // tray throws NoMediumError; every other failure throws VerifyError.
    static int openForReading(const std::string& path, bool drive);
    // Gives up root for good (real, effective and saved ids); throws when it cannot.
    static void drop();
    // True for a descriptor of a CD/DVD block device or a SCSI generic node.
    static bool isDriveDescriptor(int fd);

private:
    static bool elevated();
    static int openAsRoot(const std::string& path);
};
