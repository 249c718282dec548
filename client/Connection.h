#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// One TCP connection to the server, plain or over TLS after the "QVBPS" entry: a line
// reader with a buffer of its own, exact reads for raw sector data, and writes that
// hand whole files to the kernel where the connection is plain.
class Connection {
public:
    // Connects to host:port within `timeoutSeconds`; throws ClientError naming the
    // server when nobody answers there.
    Connection(const std::string& host, int port, int timeoutSeconds = 10);
    // How long a write may wait for the server to take data before it fails with
    // "stopped taking data" (120 seconds unless set).
    void setSendTimeout(int seconds);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    const std::string& host() const { return serverHost; }
    int port() const { return serverPort; }
    // "HOST:PORT" as the user named it (IPv6 addresses in brackets).
    std::string address() const;
    // True when the server is this machine (it then links big files instead of copying).
    bool loopback() const { return isLoopback; }

    // The TLS client handshake on the connected socket; the certificate is checked by
    // the caller through `fingerprint`.
    void startTls();
    bool secure() const { return ssl != nullptr; }
    // The SHA-256 fingerprint of the server certificate as colon-separated upper-case hex
    // pairs (the form `openssl x509 -fingerprint -sha256` prints); empty without TLS.
    std::string fingerprint() const;

    void write(const std::string& bytes);
    void write(const char* bytes, size_t size);
    // Sends `size` bytes of the open file `fd` from `offset` on; `sent` (if given) is
    // called with the running count. Throws when the file ends early or Ctrl-C is pressed.
    void sendFile(int fd, off_t offset, off_t size, void (*sent)(void*, off_t) = nullptr,
                  void* context = nullptr);

    enum class Wait { ready, timeout, interrupted };
    // Waits until a byte can be read; a negative timeout waits for ever. With
    // `watchInterrupt` a Ctrl-C ends the wait (Wait::interrupted) once more than
    // `pressesSeen` have been pressed in all.
    Wait waitReadable(int timeoutMs, bool watchInterrupt, int pressesSeen = 0) {
        return bufferedPos < buffered.size() ? Wait::ready
                                             : waitSocket(timeoutMs, watchInterrupt, pressesSeen);
    }
    // Reads one line without its "\n" (and "\r"); false when the server closed the
    // connection before a whole line. Silence for `timeoutMs` (negative: no limit)
    // throws ClientError.
    bool readLine(std::string& line, int timeoutMs);
    // Exactly `size` bytes; throws when the connection ends or stays silent before.
    void readExact(char* buffer, size_t size, int timeoutMs);
    // Everything until the server closes the connection.
    std::string readRest(int timeoutMs);

private:
    // Adds at least one byte to `buffered`; false at the end of the connection.
    bool fill(int timeoutMs);
    // Waits for bytes from the server that are not in `buffered` yet.
    Wait waitSocket(int timeoutMs, bool watchInterrupt, int pressesSeen);
    ssize_t receive(char* buffer, size_t size);

    std::string serverHost;
    int serverPort;
    int fd = -1;
    bool isLoopback = false;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string buffered;
    size_t bufferedPos = 0;
};

// Splits "HOST[:PORT]" ("[v6]:PORT" for IPv6); the port defaults to `defaultPort`.
// Throws ClientError for a port that is not a number from 1 to 65535.
void splitServer(const std::string& text, int defaultPort, std::string& host, int& port);
