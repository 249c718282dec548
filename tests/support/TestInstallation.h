#pragma once

#include "SavedEnvironment.h"
#include "TempDir.h"

#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

// The installation of a test that runs the server's classes in its own process: a
// temporary directory with "log" and the further subdirectories the test names,
// CONFIGDIR pointing at it, the configuration file "config" written from the test's
// settings and loaded, and the server log on "log/log" once the test opens it. When
// the object goes, the log is closed and CONFIGDIR is as it was.
class TestInstallation : public TempDir {
public:
    explicit TestInstallation(const char* prefix,
                              const std::vector<std::string>& subdirectories = {});
    ~TestInstallation();

    std::string logDir() const { return file("log"); }
    std::string logFile() const { return file("log/log"); }
    std::string configFile() const { return file("config"); }

    // Writes "logDir" and the given lines ("name = value\n" each) and loads them.
    void configure(const std::string& settings = "");
    // configure, then the server log opened on logFile().
    void start(const std::string& settings = "");
    void openLog();

    // The size of the log file now, and what it received after such a size.
    size_t logSize() const;
    std::string logSince(size_t offset) const;

private:
    SavedEnvironment savedEnvironment{"CONFIGDIR"};
    bool logOpened = false;
};

// One installation for all tests of a program: made and prepared before the first test,
// removed after the last.
class SharedInstallation : public ::testing::Environment {
public:
    using Prepare = std::function<void(TestInstallation&)>;

    // Registers the installation with the test program; the object lives as long as it.
    static SharedInstallation& add(const char* prefix, std::vector<std::string> subdirectories,
                                   Prepare prepare);

    void SetUp() override;
    void TearDown() override;

    TestInstallation* operator->() const { return installation.get(); }

private:
    SharedInstallation(const char* prefix, std::vector<std::string> subdirectories,
                       Prepare prepare);

    const char* prefix;
    std::vector<std::string> subdirectories;
    Prepare prepare;
    std::unique_ptr<TestInstallation> installation; // while the tests run
};
