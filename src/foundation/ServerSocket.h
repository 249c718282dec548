#pragma once

class Socket;

// The listening IPv4 socket. Opened as root at start-up; it waits out a port that
// a previous instance's connections still hold.
class ServerSocket {
public:
    static constexpr int bindAttempts = 600;
    static constexpr int bindPauseMillis = 1000;

    explicit ServerSocket(int port, int attempts = bindAttempts, int pauseMillis = bindPauseMillis);
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;
    ~ServerSocket();

    // Waits for the next connection; the caller owns the new socket.
    Socket* accept();

    // The bound port (the one the system chose when 0 was asked for).
    int getPort() const { return port; }
    int getFd() const { return fd; }

private:
    int port;
    int fd = -1;
};
