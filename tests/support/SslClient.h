#pragma once

#include "LineClient.h"

#include <chrono>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// A client of the command protocol that enters with "QVBPS" (in the letter case
// given), reads the server's "SSL: " line in plain text and, unless the server said
// SSL is not available, runs the rest of the session over OpenSSL.
class SslClient : public LineConnection {
public:
    explicit SslClient(int port, const std::string& method = "QVBPS",
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~SslClient() override;

    // The server's line before the handshake, without its newline ("SSL: internal").
    const std::string& sslLine() const { return announced; }
    bool secure() const { return ssl != nullptr; }
    const Reply& greeting() const { return greet; }
    // Without SSL the end of the entry line stays in the stream and is answered as an
    // empty command (as after "QVBP"); over SSL there is no such answer.
    const Reply& entry() const { return entryReply; }

    void close() override;

    // The certificate the server showed, in PEM form, and its subject's common name;
    // empty without SSL.
    std::string peerCertificatePem() const;
    std::string peerCommonName() const;

protected:
    ssize_t receive(char* buffer, size_t size) override;
    ssize_t transmit(const char* bytes, size_t size) override;
    bool holdsBytes() const override;

private:
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string announced;
    Reply greet;
    Reply entryReply;
};

// What a browser asking for https gets: connects, opens with a TLS handshake at once
// (no entry word), sends `request` and reads until the server closes. The common name
// of the server's certificate goes to `commonName` when given. With `sameFlight` the
// request goes out in one write with the client's last handshake message, else a
// moment after it. Throws std::runtime_error "SSL handshake failed: …" when the server
// does not answer TLS; a server that never answers the request gives what came until
// the time-out.
std::string httpsExchange(int port, const std::string& request, std::string* commonName = nullptr,
                          bool sameFlight = false,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Writes a PEM file holding a new private key and a self-signed certificate whose
// subject is `commonName` (key first when `keyFirst`, else the certificate first).
void writeTestCertificate(const std::string& path, const std::string& commonName,
                          bool keyFirst = false);
// The common name of the first certificate of a PEM text; empty when there is none.
std::string certificateCommonName(const std::string& pem);
// The first certificate of a PEM text, again as PEM (for comparisons).
std::string firstCertificatePem(const std::string& pem);
