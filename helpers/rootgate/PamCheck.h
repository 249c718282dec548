#pragma once

// "-pam": a user name line and a password line on standard input, checked with the
// PAM service "qvbserver". Prints "authenticated" and returns 0 on success.
class PamCheck {
public:
    static int run();
};
