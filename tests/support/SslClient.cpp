/*
 * Opens TLS connections to a test server in two ways and makes certificates for it. A command
 * session starts in plain text, reads one announcement line and then either stays plain or hands
 * the socket to OpenSSL; receive and transmit pick the layer by whether ssl is set, so the line
 * and reply code above them works unchanged. The https exchange keeps OpenSSL on memory buffers
 * instead and moves the bytes to and from the socket itself. The certificate helpers turn
 * certificates into PEM text and back in memory.
 */
#include "SslClient.h"

#include "TempDir.h"

#include <csignal>
#include <memory>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// These deleters let unique_ptr release OpenSSL objects on every way out of a function, a throw
// included.
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
    // copied by its length.
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string commonNameOf(X509* certificate) {
    char name[256] = {};
    // The lookup gives -1 when the subject has no common name; a name longer than 255 characters
    // is cut to fit the array.
    if (certificate == nullptr || X509_NAME_get_text_by_NID(X509_get_subject_name(certificate),
                                                            NID_commonName, name, sizeof name) < 0)
        return "";
    return name;
}

std::string pemOf(X509* certificate) {
    Bio out(BIO_new(BIO_s_mem()));
    if (certificate == nullptr || PEM_write_bio_X509(out.get(), certificate) != 1)
        return "";
    return bioText(out.get());
}

Cert readFirstCertificate(const std::string& pem) {
    Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // The PEM reader skips blocks of other kinds, so a private key in front of the certificate
    // does no harm. The result is null when no certificate is found.
    return Cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// Every blocking read and write of the connection waits at most `t`.
void boundWaits(int fd, std::chrono::milliseconds t) {
    // 2500 ms becomes 2 s and 500000 µs. A zero timeval means no limit to these socket options, so
    // a t of 0 waits for ever.
    timeval limit{static_cast<time_t>(t.count() / 1000),
                  static_cast<suseconds_t>((t.count() % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::string sslErrorText() {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

} // namespace

SslClient::SslClient(int port, const std::string& method, std::chrono::milliseconds t)
    : LineConnection(LineClient::connectTo(port), t) {
    if (fd < 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    // OpenSSL writes with write(): a server that has gone must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    // Bounds the blocking handshake and every read of a record.
    boundWaits(fd, t);
    // The virtual calls made from here on reach this class's receive and transmit, as its
    // constructor body is already running; both use the plain socket while ssl is null.
    sendRaw(method + "\r\n");
    if (!readLine(announced))
        throw std::runtime_error("no SSL line from the server");
    if (announced == "SSL: not available") {
        greet = readReply();
        if (greet.ok())
            entryReply = readReply();
        return;
    }
    // Bytes in the line buffer have already left the socket, so OpenSSL would miss them and the
    // handshake could not work.
    if (!buffered.empty())
        throw std::runtime_error("plain bytes after \"" + announced + "\"");
    ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        throw std::runtime_error("SSL_CTX_new failed");
    // The test looks at the server's certificate itself; a self-signed one is expected.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) {
        std::string text = sslErrorText();
        SSL_free(ssl);
        ssl = nullptr;
        throw std::runtime_error("SSL handshake failed: " + text);
    }
    // With ssl set, this reply already arrives through SSL_read.
    greet = readReply();
}

SslClient::~SslClient() {
    close();
    SSL_CTX_free(ctx);
}

void SslClient::close() {
    if (ssl != nullptr) {
        // SSL_shutdown sends the closing alert, which has no use once the server has ended the
        // connection. SSL_free leaves the socket open, because SSL_set_fd does not hand over its
        // ownership, so the base class still has to close it.
        if (!ended)
            SSL_shutdown(ssl);
        SSL_free(ssl);
        ssl = nullptr;
    }
    LineConnection::close();
}

ssize_t SslClient::transmit(const char* bytes, size_t size) {
    if (ssl == nullptr)
        return LineConnection::transmit(bytes, size);
    int n = SSL_write(ssl, bytes, static_cast<int>(size));
    // Zero and negative results both become -1, since 0 would tell the caller to try again.
    return n > 0 ? n : -1;
}

ssize_t SslClient::receive(char* buffer, size_t size) {
    if (ssl != nullptr) {
        int n = SSL_read(ssl, buffer, static_cast<int>(size));
        return n > 0 ? n : -1;
    }
    // Only the bytes of the "SSL: " line are taken before the handshake: whatever
    // follows belongs to the SSL layer.
    return LineConnection::receive(buffer, announced.empty() && ctx == nullptr ? 1 : size);
}

bool SslClient::holdsBytes() const {
    // OpenSSL decrypts whole records: if a read takes 40 bytes of a 100-byte record, the other 60
    // wait here while poll() may see an idle socket.
    return ssl != nullptr && SSL_pending(ssl) > 0;
}

std::string SslClient::peerCertificatePem() const {
    if (ssl == nullptr)
        return "";
    // The get1 call returns a reference of our own, which Cert must release.
    Cert peer(SSL_get1_peer_certificate(ssl));
    return pemOf(peer.get());
}

std::string SslClient::peerCommonName() const {
    if (ssl == nullptr)
        return "";
    Cert peer(SSL_get1_peer_certificate(ssl));
    return commonNameOf(peer.get());
}

std::string httpsExchange(int port, const std::string& request, std::string* commonName,
                          bool sameFlight, std::chrono::milliseconds t) {
    int fd = LineClient::connectTo(port);
    if (fd < 0)
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    boundWaits(fd, t);
    // OpenSSL works on memory buffers here, so that the test decides which bytes go
    // out in which write.
    struct Connection {
        int fd;
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = nullptr;
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        ~Connection() {
            if (ssl != nullptr)
                SSL_free(ssl); // frees both buffers
            else {
                BIO_free(in);
                BIO_free(out);
            }
            SSL_CTX_free(ctx);
            ::close(fd);
        }
    } c{fd};
    if (c.ctx == nullptr || c.in == nullptr || c.out == nullptr)
        throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_verify(c.ctx, SSL_VERIFY_NONE, nullptr);
    c.ssl = SSL_new(c.ctx);
    // From here the SSL object owns both buffers, which is why the destructor frees them
    // separately only while ssl is null.
    SSL_set_bio(c.ssl, c.in, c.out);
    SSL_set_connect_state(c.ssl);
    // Gathers everything OpenSSL has queued before sending, so that one flush is one send.
    // MSG_NOSIGNAL turns a vanished server into an error instead of a SIGPIPE, and a partial send
    // counts as failure.
    auto flush = [&] {
        char piece[16384];
        std::string bytes;
        for (int n; (n = BIO_read(c.out, piece, sizeof piece)) > 0;)
            bytes.append(piece, static_cast<size_t>(n));
        if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("the server took no bytes");
    };
    // Feeds what the server sent next; false at its end of the connection.
    auto receiveMore = [&] {
        char piece[16384];
        ssize_t n = recv(fd, piece, sizeof piece, 0);
        if (n <= 0)
            return false;
        BIO_write(c.in, piece, static_cast<int>(n));
        return true;
    };
    // An empty input buffer makes OpenSSL report WANT_READ. What it has queued must go out before
    // waiting for more: without the flush the server would never get the opening message, and both
    // sides would wait.
    for (;;) {
        int result = SSL_do_handshake(c.ssl);
        if (result == 1)
            break;
        if (SSL_get_error(c.ssl, result) != SSL_ERROR_WANT_READ)
            throw std::runtime_error("SSL handshake failed: " + sslErrorText());
        flush();
        if (!receiveMore())
            throw std::runtime_error("SSL handshake failed: the server answered no TLS");
    }
    if (commonName != nullptr) {
        Cert peer(SSL_get1_peer_certificate(c.ssl));
        *commonName = commonNameOf(peer.get());
    }
    // The client's Finished is still waiting in `out`: either it goes alone and the
    // request follows, or both go in one write, as browsers often send them.
    if (!sameFlight) {
        flush();
        usleep(50000);
    }
    // This only encrypts the request into the output buffer, behind any handshake bytes still
    // there; the flush below puts it on the wire.
    if (SSL_write(c.ssl, request.data(), static_cast<int>(request.size())) !=
        static_cast<int>(request.size()))
        throw std::runtime_error("the request could not be sent");
    flush();
    std::string answer;
    char piece[16384];
    // Data already fed in is used up before the socket is read again. A closing alert, the end of
    // the connection, a time-out or an SSL error all end the loop, and the caller gets what came
    // so far without being told which. The time-out applies to each recv, not to the whole answer.
    for (;;) {
        int n = SSL_read(c.ssl, piece, sizeof piece);
        if (n > 0) {
            answer.append(piece, static_cast<size_t>(n));
            continue;
        }
        if (SSL_get_error(c.ssl, n) != SSL_ERROR_WANT_READ || !receiveMore())
            break;
    }
    return answer;
}

void writeTestCertificate(const std::string& path, const std::string& commonName, bool keyFirst) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    Cert certificate(X509_new());
    if (!key || !certificate)
        throw std::runtime_error("cannot make a test key");
    X509* c = certificate.get();
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), 0);
    X509_gmtime_adj(X509_getm_notAfter(c), 24L * 3600);
    X509_set_pubkey(c, key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The name pointer leads into the certificate itself, while the issuer gets a copy, so the
    // common name must be added first. Signing comes last because the signature covers all these
    // fields.
    X509_set_issuer_name(c, name);
    if (X509_sign(c, key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("cannot sign the test certificate");
    Bio keyText(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::string keyPem = bioText(keyText.get());
    std::string certificatePem = pemOf(c);
    writeFile(path, keyFirst ? keyPem + certificatePem : certificatePem + keyPem);
}

std::string certificateCommonName(const std::string& pem) {
    Cert certificate = readFirstCertificate(pem);
    return commonNameOf(certificate.get());
}

// Encoding the certificate afresh drops keys and other text around it, so two files with the same
// certificate compare equal.
std::string firstCertificatePem(const std::string& pem) {
    Cert certificate = readFirstCertificate(pem);
    return pemOf(certificate.get());
}
