/*
 * Brings up the daemon on the test's sandbox and opens prepared client sessions on it. The
 * configuration is written before the process starts, and `sessionWith` needs a daemon that
 * already accepts connections.
 */
#include "DaemonFixture.h"

#include <chrono>
#include <iostream>
#include <set>
#include <string>

void DaemonFixture::TearDown() {
    if (HasFailure() && daemon) {
        std::string out = daemon->output();
        // The log can be large, so the last 600000 bytes at most are printed.
        std::cerr << "daemon output:\n"
                  << out.substr(out.size() > 600000 ? out.size() - 600000 : 0);
    }
}

void DaemonFixture::start() {
    sandbox.writeConfig();
    daemon = std::make_unique<DaemonProcess>(sandbox);
    daemon->start();
}

std::unique_ptr<LineClient>
DaemonFixture::sessionWith(const std::map<std::string, std::string>& tree,
                           const std::vector<std::string>& options) {
    auto client = std::make_unique<LineClient>(sandbox.port(), LineClient::Entry::qvbp,
                                               std::chrono::seconds(120));
    EXPECT_EQ(client->command("setProtocol 5").final, "OK ");
    EXPECT_EQ(client->command("user noID tester").final, "OK ");
    EXPECT_EQ(client->command("newSession").final, "OK ");
    EXPECT_EQ(client->command("setRockRidge").final, "OK ");
    for (const std::string& o : options)
        EXPECT_EQ(client->command(o).final.substr(0, 2), "OK") << o;
    std::set<std::string> made;
    // For "a/b/c" the inner loop makes "a" and then "a/b"; `made` keeps a directory shared by
    // several files from being requested twice.
    for (const auto& [name, data] : tree) {
        for (size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            std::string dir = name.substr(0, slash);
            if (made.insert(dir).second) {
                EXPECT_EQ(client->command("mkdir " + dir + " 755 1000").final,
                          "OK directory created");
            }
        }
        // The size announces how many bytes follow the command line, so the data may contain
        // newlines.
        client->sendRaw("putFile " + name + " " + std::to_string(data.size()) + " 644 1000\n" +
                        data);
        EXPECT_EQ(client->readReply().final, "OK file stored") << name;
    }
    return client;
}
