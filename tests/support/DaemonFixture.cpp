#include "DaemonFixture.h"

#include <iostream>
#include <string>

void DaemonFixture::TearDown() {
    if (HasFailure() && daemon) {
        std::string out = daemon->output();
        std::cerr << "daemon output:\n"
                  << out.substr(out.size() > 600000 ? out.size() - 600000 : 0);
    }
}

void DaemonFixture::start() {
    sandbox.writeConfig();
    daemon = std::make_unique<DaemonProcess>(sandbox);
    daemon->start();
}
