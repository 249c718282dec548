#pragma once

#include <string>

// Who "-pam" answers for, and how fast. Accounts: never root, never one below uid 1000
// unless the root configuration file names it in "pamAllowedUsers"; the file counts
// only when it belongs to root and nobody else may write it. Names the system does not
// know (no passwd entry) are left to the PAM modules. Pace: one check at a time
// on the machine (a lock on the state file), and after failures of an account its next
// check waits, longer after every further failure, until a success.
class PamPolicy {
public:
    // Takes what it needs from the environment; before the environment is cleared.
    static void prepare();
    // Empty when `user` may be checked, else why not.
    static std::string refusal(const std::string& user);

    // Holds the machine-wide lock of the PAM checks while it lives; the constructor
    // waits for the lock and for the account's pause after failures.
    class Turn {
    public:
        explicit Turn(const std::string& user);
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();
        // Records the outcome of the check made in this turn.
        void record(bool success);

    private:
        std::string user;
        int fd = -1;
    };

    // The pause before the next check of an account after `failures` failures in a row.
    static long pauseMillis(int failures);
};
