#pragma once

#include <string>

// The drive operations: handing a CD/DVD drive's node to the server user, and the list
// of drives the running kernel knows.
class Drives {
public:
    // "-prepareDevice dev=PATH uid=N". Anything but a block or character node below
    // /dev that the kernel reports as a CD/DVD drive is refused, since we run as root.
    static int prepare(int argc, char** argv);
    // "-listIDEDevices": path, media kind and driver, one drive per line.
    static int list();
    // True when the node with this type and number is a CD/DVD drive to the kernel.
    static bool isOpticalDrive(bool block, unsigned major, unsigned minor, const std::string& name);
};
