#pragma once

// The server cannot signal us while we run as root; it leaves "QVBcancel-" + our pid in
// its cancel directory instead (QVBcancelDir: a directory of the user who ran us, mode
// 0700, so that nobody else can stop us). A thread looks for that file and ends the
// program when it appears.
class CancelWatch {
public:
    // Takes the directory from the environment; before the environment is cleared.
    static void prepare();
    static void start();
    // Removes our marker so that a later process with the same pid does not stop at once.
    static void removeMarker();
};
