// The configuration editor's password file.
#include "config/Config.h"

#include "foundation/Exception.h"
#include "foundation/FileIO.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The initial editor password is an installation setting (the CMake cache entry
// QVB_INITIAL_PASSWORD); the first start replaces it by a random one.
#ifndef QVB_INITIAL_PASSWORD
#error "QVB_INITIAL_PASSWORD is set by the build configuration"
#endif

String Config::getInitialPassword() {
    return String(QVB_INITIAL_PASSWORD);
}

bool Config::readPassword(String& password) const {
    password.assign("");
    std::string path = joinPath(configDir.cString(), "password");
    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    std::string text;
    int c;
    while ((c = fgetc(f)) != EOF && c >= 32)
        text += static_cast<char>(c);
    fclose(f);
    password.assign(text.c_str());
    return true;
}

String Config::getPassword() const {
    String password;
    if (!readPassword(password))
        return getInitialPassword();
    return password;
}

void Config::storePassword(const char* password) {
    std::string path = joinPath(configDir.cString(), "password");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw new Exception("Cannot write password to %s", path.c_str());
    // An existing file keeps its mode on open; the password is for the server user only.
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, password);
    giveToServerUser(fd);
    if (close(fd) != 0 || !ok)
        throw new Exception("Cannot write password to %s", path.c_str());
}

void Config::initialisePassword() {
    if (!getPassword().equals(getInitialPassword()))
        return;
    storePassword(randomCapitals(8).cString());
}
