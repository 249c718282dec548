#include "foundation/SSLContext.h"

#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Immortal.h"
#include "foundation/Log.h"
#include "foundation/Path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeContext {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
using Certificate = std::unique_ptr<X509, FreeCertificate>;
using Bio = std::unique_ptr<BIO, FreeBio>;

constexpr int ownKeyBits = 2048;
constexpr long validDays = 3653; // ten years, leap days included

// Guards processSSLContext; taken with no other lock held. Key generation runs under it,
// so that connections arriving together wait for one context instead of making several.
std::mutex processContextLock;

// Guards settings; taken alone or with processContextLock held. Ready before the
// configuration (priority 103) hands over its first settings, and left alive at exit.
std::mutex settingsLock;
__attribute__((init_priority(102))) Immortal<SSLSettings> settingsHolder;
SSLSettings& settings = settingsHolder.value;

SSLSettings currentSettings() {
    std::lock_guard<std::mutex> guard(settingsLock);
    return settings;
}
// Never freed: detached connection threads may use it until the process is gone.
SSLContext* processSSLContext = nullptr;

Exception* failure(const char* what, const char* file) {
    String reason = SSLContext::errorText();
    return new Exception(
        emptyString.append(what)->append(file)->append(" (")->append(reason)->append(")"));
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    // A certificate's common name holds at most 64 characters.
    return std::string(name).substr(0, 64);
}

// A new RSA key pair and a self-signed certificate for this host.
bool makeOwnCredentials(Key& key, Certificate& certificate) {
    key.reset(EVP_RSA_gen(ownKeyBits));
    certificate.reset(X509_new());
    if (!key || !certificate)
        return false;
    X509* c = certificate.get();
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    std::string host = hostName();
    X509_NAME* name = X509_get_subject_name(c);
    return serial && X509_set_version(c, 2) == 1 &&
           BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(c)) != nullptr &&
           X509_gmtime_adj(X509_getm_notBefore(c), 0) != nullptr &&
           X509_time_adj_ex(X509_getm_notAfter(c), validDays, 0, nullptr) != nullptr &&
           X509_set_pubkey(c, key.get()) == 1 &&
           X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                      0) == 1 &&
           X509_set_issuer_name(c, name) == 1 && X509_sign(c, key.get(), EVP_sha256()) > 0;
}

// The own credentials from their file; false when it is missing or does not hold a
// key with its certificate.
bool readOwnCredentials(const char* path, Key& key, Certificate& certificate) {
    if (access(path, F_OK) != 0)
        return false;
    Bio in(BIO_new_file(path, "r"));
    if (in)
        key.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (key)
        certificate.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (key && certificate && X509_check_private_key(certificate.get(), key.get()) == 1)
        return true;
    theLog.log(1, emptyString.append("SSLContext: ")
                      ->append(path)
                      ->append(" is not usable, making a new key (")
                      ->append(SSLContext::errorText())
                      ->append(")"));
    return false;
}

// Stores key and certificate in one PEM file that only the server user can read. The
// file appears complete or not at all, so a crash cannot leave a half-written key behind.
bool keepOwnCredentials(const char* path, EVP_PKEY* key, X509* certificate) {
    Bio pem(BIO_new(BIO_s_mem()));
    if (!pem ||
        PEM_write_bio_PrivateKey(pem.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(pem.get(), certificate) != 1) {
        errno = ENOMEM;
        return false;
    }
    char* data = nullptr;
    long length = BIO_get_mem_data(pem.get(), &data);
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, 0600) == 0;
    // A server still running as root hands the file to the server user.
    if (ok && geteuid() == 0) {
        SSLSettings owner = currentSettings();
        ok = fchown(fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) == 0;
    }
    ok = ok && writeAll(fd, data, length) && fsync(fd) == 0;
    int reason = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        reason = errno;
    }
    if (ok && rename(temporary.c_str(), path) == 0)
        return true;
    if (ok)
        reason = errno;
    unlink(temporary.c_str());
    errno = reason;
    return false;
}

void useOwnCredentials(SSL_CTX* ctx, const char* path) {
    Key key;
    Certificate certificate;
    if (!readOwnCredentials(path, key, certificate)) {
        if (!makeOwnCredentials(key, certificate))
            throw failure("cannot make the server key for ", path);
        if (keepOwnCredentials(path, key.get(), certificate.get()))
            theLog.log(1, emptyString.append("SSLContext: new server key kept in ")->append(path));
        else
            // The connection can still be secured; only the next start makes another key.
            theLog.log(1, emptyString.append("SSLContext: cannot keep the server key in ")
                              ->append(path)
                              ->append(": ")
                              ->append(strerror(errno)));
    }
    if (SSL_CTX_use_certificate(ctx, certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key.get()) != 1)
        throw failure("cannot use the server key of ", path);
}

void useCertificateFile(SSL_CTX* ctx, const char* path) {
    if (SSL_CTX_use_certificate_chain_file(ctx, path) != 1)
        throw failure("cannot read the certificate of ", path);
    // Also refuses a key that does not belong to the certificate.
    if (SSL_CTX_use_PrivateKey_file(ctx, path, SSL_FILETYPE_PEM) != 1)
        throw failure("cannot read the private key of ", path);
}

} // namespace

SSLContext::SSLContext(const char* certificateFile, const char* ownKeyFile) {
    // No clean-up at exit: detached connection threads may still be inside OpenSSL then.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, FreeContext> made(SSL_CTX_new(TLS_server_method()));
    if (!made)
        throw new Exception("SSL_CTX_new failed");
    SSL_CTX* c = made.get();
    SSL_CTX_set_mode(c, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // One connection per client session: resumption would buy nothing.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(c, 0);
    if (certificateFile != nullptr && certificateFile[0] != '\0')
        useCertificateFile(c, certificateFile);
    else
        useOwnCredentials(c, ownKeyFile);
    ctx = made.release();
}

SSLContext::~SSLContext() {
    SSL_CTX_free(ctx);
}

SSL_CTX* SSLContext::processContext(const char* certificateFile) {
    std::lock_guard<std::mutex> guard(processContextLock);
    if (processSSLContext == nullptr) {
        String own = ownKeyPath();
        processSSLContext = new SSLContext(certificateFile, own.cString());
    }
    return processSSLContext->get();
}

void SSLContext::configure(const SSLSettings& given) {
    std::lock_guard<std::mutex> guard(settingsLock);
    settings = given;
}

String SSLContext::ownKeyPath() {
    return String(joinPath(currentSettings().configDir.cString(), "ssl-key.pem").c_str());
}

String SSLContext::errorText() {
    std::string text;
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char line[256];
        ERR_error_string_n(code, line, sizeof line);
        if (!text.empty())
            text += "; ";
        text += line;
    }
    if (text.empty())
        text = "no details";
    return String(text.c_str());
}
