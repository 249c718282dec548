/*
 * Collects what arrives on a descriptor until the peer closes or a time limit passes, so that a
 * test can compare the received bytes without hanging on a silent peer.
 */
#pragma once

#include <chrono>
#include <poll.h>
#include <string>
#include <unistd.h>

// Reads from fd until the peer closes (true) or the deadline passes (false).
inline bool readUntilEnd(int fd, std::string& data, std::chrono::milliseconds within,
                         bool* reset = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + within;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout and an interrupted poll both go back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            return true;
        // A read error ends the data as well. The flag is only ever set to true, so the caller has
        // to start it with false.
        if (n < 0) {
            if (reset != nullptr)
                *reset = true;
            return true;
        }
        data.append(buffer, n);
    }
}
