#pragma once

// The server cannot signal us while we run as root; it leaves "/tmp/QVBcancel-" + our
// pid instead. A thread looks for that file and ends the program when it appears.
class CancelWatch {
public:
    static void start();
    // Removes our marker so that a later process with the same pid does not stop at once.
    static void removeMarker();
};
