#pragma once

#include "foundation/SSLInputStream.h"
#include "foundation/Socket.h"

// A connection secured with SSL. It takes over the descriptor of a plain socket,
// performs the server handshake, and then reads and writes through OpenSSL. Closing
// it ends the SSL layer and then closes like a Socket.
class SSLSocket : public Socket {
public:
    // certificateFile: a PEM file with certificate and private key; empty or null: the
    // server's own credentials. The plain socket stays with its owner, without a
    // descriptor. A failed handshake throws "SSL_accept failed (result, code)".
    SSLSocket(Socket* plain, const char* certificateFile);
    ~SSLSocket() override;

    // Seconds the peer has for its part of the handshake.
    static constexpr int handshakeSeconds = 30;
    // What OpenSSL reads from the descriptor at a time, a few full records.
    static constexpr int readAheadBytes = 65536;

    // Writes until all bytes are out or OpenSSL fails; returns the bytes written.
    int write(const char* data, int length) override;
    bool writesDescriptor() const override { return false; }

private:
    SSLConnection connection;
};
