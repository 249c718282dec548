#pragma once

#include "foundation/InputStream.h"

#include <mutex>

typedef struct ssl_st SSL;

// The OpenSSL connection object of one SSL socket, shared by its writer and its input
// stream. It frees the object.
struct SSLConnection {
    SSLConnection() = default;
    SSLConnection(const SSLConnection&) = delete;
    SSLConnection& operator=(const SSLConnection&) = delete;
    ~SSLConnection();

    // Guards ssl and broken. The connection thread reads while a worker thread of the
    // same session may write a reply; no other lock is taken while it is held.
    std::mutex lock;
    SSL* ssl = nullptr;
    bool broken = false; // a fatal error happened: OpenSSL must not be asked for a shutdown
};

// Reads the decrypted bytes of an SSL connection. It does not own the connection.
class SSLInputStream : public InputStream {
public:
    SSLInputStream(SSLConnection* connection, int fd, int capacity = defaultCapacity);

    // Also true when OpenSSL holds bytes already read from the descriptor.
    bool waitForInput(int milliseconds) override;

protected:
    int fill() override;
    int readInto(char* data, int n) override;
    bool readsDescriptor() const override { return false; }
    bool readsDirectly() const override { return true; }
    bool arrivesWithin(int milliseconds) override;

private:
    bool pendingLocked() const;

    SSLConnection* connection;
};
