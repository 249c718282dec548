#pragma once

#include "foundation/String.h"

typedef struct ssl_ctx_st SSL_CTX;

// What the SSL side takes from the configuration, handed over whenever it is loaded
// or reloaded.
struct SSLSettings {
    String configDir; // holds the own key file
    int uid = 0;      // the server user and group, owners of a new key file
    int gid = 0;
};

// An OpenSSL server context with its credentials: the certificate and private key of
// a PEM file, or the server's own key pair with a self-signed certificate.
class SSLContext {
public:
    // With a non-empty certificateFile its certificate and key are used. Otherwise the
    // own credentials kept in ownKeyFile, made and stored there first when that file is
    // missing or unusable. Throws an Exception when the context cannot be built.
    SSLContext(const char* certificateFile, const char* ownKeyFile);
    SSLContext(const SSLContext&) = delete;
    SSLContext& operator=(const SSLContext&) = delete;
    ~SSLContext();

    SSL_CTX* get() const { return ctx; }

    static void configure(const SSLSettings& settings);

    // The one context of the process. The first call builds it with the credentials it
    // names; later calls get that context unchanged.
    static SSL_CTX* processContext(const char* certificateFile);
    // Where the own credentials are kept: the configuration directory + "/ssl-key.pem".
    static String ownKeyPath();
    // The queued OpenSSL error texts of this thread, separated by "; " (the queue is emptied).
    static String errorText();

private:
    SSL_CTX* ctx = nullptr;
};
