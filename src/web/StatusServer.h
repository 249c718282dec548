#pragma once

#include "foundation/String.h"
#include "foundation/Thread.h"

#include <cstdint>

// The thread on the status port: every request it accepts is answered with a
// redirection to the status page on the main port.
class StatusServer : public Thread {
public:
    static constexpr int ioTimeoutMillis = 5000;

    explicit StatusServer(uint16_t port) : port(port) {}
    ~StatusServer() override = default;

    void run() override;

    // Where a request that named `host` is sent: "http://" + host + ":" + portNo +
    // "/status.html". Without a host the address the request came in on stands for it.
    static String* location(const char* host, int socketFd);

private:
    uint16_t port;
};
