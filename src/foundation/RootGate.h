#pragma once

#include "foundation/String.h"

#include <vector>

// What the root gate calls take from the configuration, handed over whenever it is
// loaded or reloaded.
struct RootGateSettings {
    String program; // the helper's path (item "rootGatePath")
};

// The server-side calls of the setuid-root helper. Each call runs the helper once
// through Process (merged standard error, no working directory).
class RootGate {
public:
    static void configure(const RootGateSettings& settings);
    // Throws "Could not authenticate with PAM" unless the helper printed a line
    // containing "authenticated" and ended with result 0.
    static void authenticatePAM(const char* user, const char* password);
    // Hands the device node to the server user; the result is only returned.
    static int prepareDevice(const char* devicePath, int uid);
    // One line per IDE device: path, media kind, driver.
    static std::vector<String> listIDEDevices();
    // Revives SCSI access after repeated ioctl failures; the result is only returned.
    static int scsi();
};
