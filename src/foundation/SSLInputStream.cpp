/*
 * Feeds an input stream buffer with decrypted bytes from an OpenSSL connection that a writer may
 * use at the same time. Waiting for the descriptor happens without the connection's lock, while
 * calls on the SSL object hold it. An orderly close by the peer reads as 0; fatal errors mark the
 * connection broken and throw.
 */
#include "foundation/SSLInputStream.h"

#include "foundation/Exception.h"
#include "foundation/FdReader.h"

#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

// SSL_free accepts null, which is what SSLSocket leaves here after freeing the object itself.
SSLConnection::~SSLConnection() {
    SSL_free(ssl);
}

SSLInputStream::SSLInputStream(SSLConnection* c, int descriptor, int size)
    : InputStream(descriptor, size), connection(c) {}

// The caller holds the lock. SSL_pending counts only decrypted bytes; SSL_has_pending also sees
// records read ahead but not yet processed.
bool SSLInputStream::pendingLocked() const {
    return SSL_pending(connection->ssl) > 0 || SSL_has_pending(connection->ssl) == 1;
}

int SSLInputStream::fill() {
    // Only a fully consumed buffer restarts at 0; otherwise new bytes go behind the unread ones.
    if (pos == limit)
        pos = limit = 0;
    int n = readInto(buffer.get() + limit, capacity - limit);
    if (n > 0)
        limit += n;
    return n;
}

int SSLInputStream::readInto(char* data, int n) {
    for (;;) {
        // Wait for data before taking the lock, so that an idle reader does not hold up
        // a worker thread that writes a reply meanwhile.
        bool pending;
        {
            std::lock_guard<std::mutex> guard(connection->lock);
            pending = pendingLocked();
        }
        while (!pending && waitReadable(fd, 60000) == 0) {
        }
        std::unique_lock<std::mutex> guard(connection->lock);
        // SSL_get_error consults this thread's error queue, so leftovers from earlier calls must
        // go first.
        ERR_clear_error();
        errno = 0;
        int got = SSL_read(connection->ssl, data, n);
        if (got > 0)
            return got;
        int code = SSL_get_error(connection->ssl, got);
        // Peeked before the queue is cleared, because the default case needs it.
        int reason = ERR_GET_REASON(ERR_peek_error());
        switch (code) {
        case SSL_ERROR_ZERO_RETURN: // the peer closed its side in order
            ERR_clear_error();
            return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            ERR_clear_error();
            // Released before sleeping so that a writer can proceed.
            guard.unlock();
            sleep(1);
            continue;
        case SSL_ERROR_SYSCALL: {
            connection->broken = true;
            const char* text = errno != 0 ? strerror(errno) : "end of input";
            ERR_clear_error();
            throw new Exception("SSL connection error %d: %s", code, text);
        }
        default:
            connection->broken = true;
            // A peer that went away without closing the SSL layer first.
            if (code == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
                ERR_clear_error();
                throw new Exception("SSL connection error %d: end of input", code);
            }
            ERR_clear_error();
            throw new Exception("SSL_read error %d", code);
        }
    }
}

bool SSLInputStream::waitForInput(int milliseconds) {
    return pos < limit || arrivesWithin(milliseconds);
}

// Buffered records are checked first: the descriptor may stay silent although OpenSSL already
// holds data.
bool SSLInputStream::arrivesWithin(int milliseconds) {
    {
        std::lock_guard<std::mutex> guard(connection->lock);
        if (pendingLocked())
            return true;
    }
    return waitReadable(fd, milliseconds) != 0;
}
