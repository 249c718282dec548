#include "foundation/SSLSocket.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/SSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

SSLSocket::SSLSocket(Socket* plain, const char* certificateFile) : Socket(plain->releaseFd()) {
    // From here on this object owns the descriptor: when a step below throws, the base
    // destructor still closes it in order, and `connection` frees the OpenSSL object.
    SSL_CTX* ctx = SSLContext::processContext(certificateFile != nullptr ? certificateFile : "");
    ERR_clear_error();
    connection.ssl = SSL_new(ctx);
    if (connection.ssl == nullptr)
        throw new Exception("SSL_new failed");
    if (SSL_set_fd(connection.ssl, fd) != 1)
        throw new Exception("SSL_set_fd failed");
    // Uploads come as a stream of full records: one read of the descriptor takes
    // several of them instead of a header and a body each.
    SSL_set_read_ahead(connection.ssl, 1);
    SSL_set_default_read_buffer_len(connection.ssl, readAheadBytes);
    // The handshake reads the descriptor itself: a peer that asked for SSL and then
    // stays silent must not hold the connection for ever.
    struct timeval limit = {handshakeSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int result = SSL_accept(connection.ssl);
    struct timeval none = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (result != 1) {
        int code = SSL_get_error(connection.ssl, result);
        connection.broken = true;
        theLog.log(3,
                   emptyString.append("SSLSocket: handshake: ")->append(SSLContext::errorText()));
        throw new Exception("SSL_accept failed (%d, %d)", result, code);
    }
    replaceInputStream(new SSLInputStream(&connection, fd));
}

SSLSocket::~SSLSocket() {
    replaceInputStream(nullptr);
    std::lock_guard<std::mutex> guard(connection.lock);
    if (!connection.broken) {
        // The close alert tells the peer that nothing was cut off; its answer is left to
        // the drain of the plain close.
        ERR_clear_error();
        SSL_shutdown(connection.ssl);
        ERR_clear_error();
    }
    SSL_free(connection.ssl);
    connection.ssl = nullptr;
}

int SSLSocket::write(const char* data, int length) {
    std::lock_guard<std::mutex> guard(connection.lock);
    int written = 0;
    while (written < length && !connection.broken) {
        ERR_clear_error();
        int n = SSL_write(connection.ssl, data + written, length - written);
        if (n <= 0) {
            int code = SSL_get_error(connection.ssl, n);
            if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_SSL)
                connection.broken = true;
            ERR_clear_error();
            break;
        }
        written += n;
    }
    return written;
}
