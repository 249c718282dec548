#pragma once

#include "protocol/Server.h"
#include "spool/Session.h"
#include "spool/Store.h"
#include "support/TestInstallation.h"
#include "support/Thrown.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

// The message of the Exception that `action` throws; "" when it throws none.
template <typename Action> std::string failure(Action action) {
    return thrownMessage(action);
}
// True when anything stands at `path`, a dangling link included.
bool exists(const std::string& path);

// A spool directory of its own for every test, with the configuration loaded from a
// file in the test's directory; `configure` may be called again with other limits.
class SpoolFixture : public ::testing::Test {
protected:
    SpoolFixture();
    ~SpoolFixture() override;

    // Loads the configuration with the spool limits and any further lines.
    void configure(const std::string& extraLines = "", int reservedMBytes = 0);
    std::string spool() const { return dir.file("spool"); }
    std::string spoolPath(const std::string& relative) const { return spool() + "/" + relative; }
    // A session directory with an info file that records sizeKB, files and tracks.
    void makeSessionDir(const std::string& id, int sizeKB, int files = 0, int tracks = 0);
    void setModificationTime(const std::string& path, long seconds);
    std::unique_ptr<Store> makeStore();
    // A connection object to own sessions; it has no socket.
    Server& connection(int i = 0);
    // What the server log received since the test began.
    std::string logText() const;

    TestInstallation dir{"qvbspool", {"spool"}};

private:
    std::unique_ptr<Server> connections[3];
    size_t logStart = 0;
};
