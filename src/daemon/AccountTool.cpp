/*
 * Reads a password from standard input, hashes it and stores the hash through Accounts, for a
 * changed or a new account. Callers ask isAccountTool first, because run takes any name not ending
 * in QVBpasswd as a request to add. The exit status is 0 on success and 1 after wrong usage,
 * missing input or an Exception.
 */
#include "daemon/AccountTool.h"

#include "foundation/Exception.h"
#include "protocol/Accounts.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <termios.h>
#include <unistd.h>

namespace {

bool endsWith(const char* text, const char* suffix) {
    size_t n = strlen(text);
    size_t m = strlen(suffix);
    return n >= m && strcmp(text + n - m, suffix) == 0;
}

// One line of at most 19 characters. On a terminal the typed password is not echoed.
bool readPassword(char (&password)[20]) {
    struct termios saved;
    // Piped input is no terminal and skips the echo handling.
    bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    bool got = fgets(password, sizeof password, stdin) != nullptr;
    if (terminal) {
        // Restored before the result is looked at, so that a failed read also leaves the echo as
        // it was.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        printf("\n");
    }
    if (!got)
        return false;
    password[strcspn(password, "\n")] = '\0';
    return true;
}

} // namespace

bool AccountTool::isAccountTool(const char* argv0) {
    return argv0 != nullptr && (endsWith(argv0, "QVBpasswd") || endsWith(argv0, "QVBuseradd"));
}

int AccountTool::run(int argc, char** argv) {
    bool passwd = endsWith(argv[0], "QVBpasswd");
    if (argc != 2) {
        printf("Usage: %s <userid>\n", argv[0]);
        return 1;
    }
    const char* id = argv[1];
    printf(passwd ? "Enter new password for %s: " : "Enter password for %s: ", id);
    // The prompt has no line end, so it could otherwise stay in the buffer during the read.
    fflush(stdout);
    char password[20] = {};
    if (!readPassword(password)) {
        printf("No password given.\n");
        return 1;
    }
    try {
        String hash = Accounts::hash(password);
        // Unlike a plain memset, this is not optimised away although the buffer is not read again.
        explicit_bzero(password, sizeof password);
        Accounts accounts;
        if (passwd)
            accounts.changePassword(id, hash.cString());
        else
            accounts.add(id, hash.cString(), "");
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        printf("%s\n", e->getMessage().cString());
        return 1;
    }
    return 0;
}
