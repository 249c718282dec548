#pragma once

#include <stdexcept>
#include <string>

// A failure the user is told about in one line; main prints "qvb: " + what() and exits
// with `status`.
class ClientError : public std::runtime_error {
public:
    explicit ClientError(const std::string& message, int status = 1)
        : std::runtime_error(message), exitStatus(status) {}
    int status() const { return exitStatus; }

private:
    int exitStatus;
};

// Exit statuses beside 0 and the general 1.
enum ExitStatus {
    exitUsage = 2,      // bad command line or configuration file
    exitServer = 3,     // the server refused the command (its "ERR " text is shown)
    exitConnection = 4, // no connection, or it broke
    exitTrust = 5,      // the server's certificate does not match the one kept
    exitInterrupted = 130
};
