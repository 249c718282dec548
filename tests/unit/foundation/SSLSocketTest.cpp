// The SSL socket and its input stream over a connected pair, against an OpenSSL client.
#include "foundation/SSLSocket.h"
#include "foundation/Exception.h"
#include "foundation/SSLContext.h"
#include "foundation/SSLInputStream.h"
#include "support/TempDir.h"
#include "support/Thrown.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Reads raw bytes until the peer closes; false when the peer stays silent for 20 seconds
// (the server side may first have to make its key pair, which takes long on a busy machine).
bool seesEnd(int fd) {
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return false;
        if (::read(fd, buffer, sizeof buffer) <= 0)
            return true;
    }
}

// A connected pair: the server end for the classes under test, the client end for an
// OpenSSL client. The server's own key lives in a directory of the test.
struct Pair : testing::Test {
    static inline TempDir* configDir = nullptr;
    int fds[2] = {-1, -1};
    int serverFd = -1;
    int clientFd = -1;
    SSL_CTX* clientContext = nullptr;
    SSL* client = nullptr;

    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        configDir = new TempDir("qvbsslsocket");
        SSLSettings settings;
        settings.configDir.assign(configDir->path().c_str());
        SSLContext::configure(settings);
    }
    static void TearDownTestSuite() {
        delete configDir;
        configDir = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        serverFd = fds[0];
        clientFd = fds[1];
        clientContext = SSL_CTX_new(TLS_client_method());
        client = SSL_new(clientContext);
        SSL_set_fd(client, clientFd);
        // The drain of the close waits for the peer; the tests close their end themselves.
        Socket::setClosePauseMillis(2000);
    }
    void TearDown() override {
        SSL_free(client);
        SSL_CTX_free(clientContext);
        if (clientFd >= 0)
            close(clientFd);
        Socket::setClosePauseMillis(10000);
    }

    // Runs `server` on a thread while the client shakes hands.
    bool handshake(const std::function<void()>& server) {
        std::thread side(server);
        bool ok = SSL_connect(client) == 1;
        side.join();
        return ok;
    }
    void clientWrite(const std::string& text) {
        ASSERT_EQ(SSL_write(client, text.data(), static_cast<int>(text.size())),
                  static_cast<int>(text.size()));
    }
    std::string clientRead(size_t n) {
        std::string got;
        char buffer[4096];
        while (got.size() < n) {
            int r = SSL_read(client, buffer, static_cast<int>(sizeof buffer));
            if (r <= 0)
                break;
            got.append(buffer, static_cast<size_t>(r));
        }
        return got;
    }
};

using SecureSocket = Pair;

TEST_F(SecureSocket, TakesOverTheDescriptorAndCarriesLinesBothWays) {
    Socket plain(serverFd);
    std::unique_ptr<SSLSocket> secure;
    ASSERT_TRUE(handshake([&] { secure = std::make_unique<SSLSocket>(&plain, ""); }));
    ASSERT_NE(secure, nullptr);
    EXPECT_EQ(plain.getFd(), -1);
    EXPECT_EQ(secure->getFd(), serverFd);

    clientWrite("first line\nsecond line\n");
    char line[64];
    ASSERT_NE(secure->getInputStream()->readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "first line");
    ASSERT_NE(secure->getInputStream()->readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "second line");

    std::string big(100000, 'x');
    big += "\n";
    std::thread writer([&] {
        EXPECT_EQ(secure->write(big.data(), static_cast<int>(big.size())),
                  static_cast<int>(big.size()));
    });
    EXPECT_EQ(clientRead(big.size()), big);
    writer.join();
    // Gone before the socket closes, so that its drain ends at once.
    close(clientFd);
    clientFd = -1;
}

// OpenSSL reads ahead on the socket: records it has read but not yet decrypted must
// count as input, and a bulk upload read straight into the caller's piece must come
// whole and in order, with the peer's disappearance afterwards read as the end.
TEST_F(SecureSocket, ReadAheadRecordsAndLargeReadsLoseNothing) {
    Socket plain(serverFd);
    std::unique_ptr<SSLSocket> secure;
    ASSERT_TRUE(handshake([&] { secure = std::make_unique<SSLSocket>(&plain, ""); }));
    InputStream* in = secure->getInputStream();

    // Two records in one go: both are read from the socket at once.
    clientWrite("first\n");
    clientWrite("second\n");
    char line[64];
    ASSERT_NE(in->readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "first");
    // Without this answer the reader would wait on an empty socket for ever.
    ASSERT_TRUE(in->waitForInput(0));
    ASSERT_NE(in->readLine(line, sizeof line), nullptr);
    EXPECT_STREQ(line, "second");
    EXPECT_FALSE(in->waitForInput(0));

    std::string upload(300000, '\0');
    for (size_t i = 0; i < upload.size(); i++)
        upload[i] = static_cast<char>(i * 7 + i / 1000);
    std::thread sender([&] {
        for (size_t at = 0; at < upload.size(); at += 50000)
            clientWrite(upload.substr(at, 50000));
        // Gone without a close alert.
        shutdown(clientFd, SHUT_RDWR);
    });
    std::string got;
    std::vector<char> piece(131072);
    for (;;) {
        int n = in->read(piece.data(), static_cast<int>(piece.size()));
        if (n <= 0)
            break;
        got.append(piece.data(), static_cast<size_t>(n));
    }
    sender.join();
    EXPECT_TRUE(got == upload) << got.size();
    close(clientFd);
    clientFd = -1;
}

TEST_F(SecureSocket, ClosingEndsTheSslLayerThenClosesTheDescriptorOnce) {
    auto plain = std::make_unique<Socket>(serverFd);
    std::unique_ptr<SSLSocket> secure;
    ASSERT_TRUE(handshake([&] { secure = std::make_unique<SSLSocket>(plain.get(), ""); }));
    std::string last = "last words\n";
    secure->write(last.data(), static_cast<int>(last.size()));
    std::thread closer([&] { secure.reset(); });
    // Everything sent comes first, then the close alert of the SSL layer.
    EXPECT_EQ(clientRead(last.size()), last);
    char byte;
    EXPECT_EQ(SSL_read(client, &byte, 1), 0);
    EXPECT_EQ(SSL_get_error(client, 0), SSL_ERROR_ZERO_RETURN);
    EXPECT_TRUE(seesEnd(clientFd));
    close(clientFd);
    clientFd = -1;
    closer.join();
    EXPECT_FALSE(isOpen(serverFd));
    // The plain socket no longer owns a descriptor and leaves alone whatever reuses the number.
    ASSERT_EQ(dup2(STDERR_FILENO, serverFd), serverFd);
    plain.reset();
    EXPECT_TRUE(isOpen(serverFd));
    close(serverFd);
}

TEST_F(SecureSocket, AFailedHandshakeThrowsAndClosesOnlyThisConnection) {
    Socket plain(serverFd);
    std::string message;
    std::thread server([&] {
        try {
            SSLSocket secure(&plain, "");
        } catch (Exception* e) {
            message = messageOf(e);
        }
    });
    std::string garbage = "this is no ClientHello\r\n";
    ASSERT_EQ(::write(clientFd, garbage.data(), garbage.size()),
              static_cast<ssize_t>(garbage.size()));
    EXPECT_TRUE(seesEnd(clientFd));
    close(clientFd);
    clientFd = -1;
    server.join();
    EXPECT_EQ(message.rfind("SSL_accept failed (", 0), 0u) << message;
    EXPECT_EQ(plain.getFd(), -1);
    EXPECT_FALSE(isOpen(serverFd));
}

// The stream on its own, with a small buffer, over a connection this fixture shakes hands.
struct Stream : Pair {
    SSLConnection connection;
    std::unique_ptr<SSLInputStream> in;
    void SetUp() override {
        Pair::SetUp();
        connection.ssl = SSL_new(SSLContext::processContext(""));
        SSL_set_fd(connection.ssl, serverFd);
        ASSERT_TRUE(handshake([&] { ASSERT_EQ(SSL_accept(connection.ssl), 1); }));
        in = std::make_unique<SSLInputStream>(&connection, serverFd, 16);
    }
    void TearDown() override {
        in.reset();
        close(serverFd);
        Pair::TearDown();
    }
};

TEST_F(Stream, WaitForInputCountsBytesOpenSslAlreadyHolds) {
    std::string record;
    for (int i = 0; i < 100; i++)
        record += static_cast<char>('a' + i % 26);
    clientWrite(record);
    std::string got;
    for (int i = 0; i < 16; i++)
        got += static_cast<char>(in->read());
    // The buffer is empty and the descriptor has nothing more; the rest of the record
    // waits inside OpenSSL.
    EXPECT_EQ(in->available(), 0);
    pollfd p{serverFd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_TRUE(in->waitForInput(0));
    while (got.size() < record.size())
        got += static_cast<char>(in->read());
    EXPECT_EQ(got, record);
    EXPECT_FALSE(in->waitForInput(0));
}

TEST_F(Stream, AnOrderlyCloseIsTheEndOfInput) {
    SSL_shutdown(client);
    EXPECT_EQ(in->read(), -1);
    EXPECT_FALSE(connection.broken);
}

TEST_F(Stream, APeerThatVanishesIsTheEndOfInput) {
    close(clientFd);
    clientFd = -1;
    EXPECT_EQ(in->read(), -1);
    EXPECT_TRUE(connection.broken);
}

TEST_F(Stream, BytesThatAreNoSslRecordAreAReadError) {
    std::string garbage = "plain text where a record belongs\n";
    ASSERT_EQ(::write(clientFd, garbage.data(), garbage.size()),
              static_cast<ssize_t>(garbage.size()));
    try {
        in->read();
        ADD_FAILURE() << "no exception";
    } catch (Exception* e) {
        std::string message = messageOf(e);
        EXPECT_EQ(message.rfind("SSL_read error ", 0), 0u) << message;
    }
    EXPECT_TRUE(connection.broken);
}

} // namespace
