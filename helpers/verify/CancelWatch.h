#pragma once

#include <string>

// Stops the run on SIGTERM, or when the server leaves "QVBcancel-" + our pid in its
// cancel directory (QVBcancelDir: a directory of the user who ran us, mode 0700)
// because it could not signal us.
class CancelWatch {
public:
    static void install();
    // Throws CancelledError once a stop was asked for; called between pieces of work.
    static void check();
    static bool requested();
    // The marker is the server's request to us alone; a later process with our pid must
    // not find it.
    static void removeMarker();

private:
    static std::string markerPath();
    static bool trustedDirectory();
};
