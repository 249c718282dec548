#pragma once

#include "DaemonProcess.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <memory>

// A test that talks to the daemon running in a sandbox of its own. The test sets what
// it needs in the sandbox, then calls `start`; when it fails, the end of the daemon's
// output goes to standard error, since the log tells why a step failed.
class DaemonFixture : public ::testing::Test {
protected:
    void TearDown() override;

    // Writes the sandbox's configuration and starts the daemon on it.
    void start();

    Sandbox sandbox;
    std::unique_ptr<DaemonProcess> daemon;
};
