#pragma once

// The shell personalities of the executable: started as QVBpasswd it changes the
// password of an account, as QVBuseradd it adds one.
class AccountTool {
public:
    // True when the program name (a path may precede it) selects a personality.
    static bool isAccountTool(const char* argv0);
    // Runs the personality; the result is the exit status.
    static int run(int argc, char** argv);
};
