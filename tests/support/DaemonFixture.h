#pragma once

#include "DaemonProcess.h"
#include "LineClient.h"
#include "Sandbox.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A test that talks to the daemon running in a sandbox of its own. The test sets what
// it needs in the sandbox, then calls `start`; when it fails, the end of the daemon's
// output goes to standard error, since the log tells why a step failed.
class DaemonFixture : public ::testing::Test {
protected:
    void TearDown() override;

    // Writes the sandbox's configuration and starts the daemon on it.
    void start();

    // A client of the running daemon with a new session holding `tree` (file names
    // with "/" make their directories on the way), after the session options given.
    std::unique_ptr<LineClient> sessionWith(const std::map<std::string, std::string>& tree,
                                            const std::vector<std::string>& options = {});

    Sandbox sandbox;
    std::unique_ptr<DaemonProcess> daemon;
};
