// The qvb client against the real daemon: connecting with trust on first use, logging
// in, the account commands, and one clear line for everything that can go wrong.
#include "ClientFixture.h"

#include "support/SslClient.h"

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The fingerprint of a PEM file's certificate as openssl prints it.
std::string opensslFingerprint(const std::string& pem) {
    // The fingerprint comes from the openssl program rather than from the client's own code, so
    // the tests compare qvb with an independent reading of the same file.
    ProgramCall call;
    call.argv = {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem};
    ProgramResult r = runProgram(call);
    // In "sha256 Fingerprint=AB:CD...\n" the equals sign is at index 18. A SHA-256 fingerprint is
    // 32 hex pairs with 31 colons, 95 characters, so the newline is at 114 and the count is 114 -
    // 18 - 1 = 95. Output without an equals sign, as after a failed run, gives an empty string.
    size_t equals = r.out.find('=');
    return equals == std::string::npos ? ""
                                       : r.out.substr(equals + 1, r.out.find('\n') - equals - 1);
}

// A listening socket on a free port of the loopback address.
int listenOnLoopback(int& port) {
    // Close-on-exec keeps the programs the tests start from inheriting the listening socket, which
    // would hold the port open after the owner has closed it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes bind choose a free one; getsockname then reads back which
    // one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    // Listening starts before the function returns, so a client may connect at once: the kernel
    // queues it until the worker thread reaches accept.
    listen(fd, 4);
    return fd;
}

// A peer that answers every connection with `answer` (nothing when empty) and keeps
// it open until the test ends.
class FakeServer {
public:
    explicit FakeServer(std::string answer) : text(std::move(answer)) {
        // The socket and the port are set before the thread starts, so the thread finds a valid
        // descriptor and port() needs no lock.
        fd = listenOnLoopback(portNo);
        worker = std::thread([this] {
            int peer = accept(fd, nullptr, nullptr);
            if (peer < 0)
                return;
            // With an empty text nothing is written, and the client sees a connection that is
            // accepted and then stays quiet.
            if (!text.empty() && write(peer, text.data(), text.size()) < 0)
                return;
            char byte;
            // What the client sends is read and thrown away until it closes its end. Closing
            // earlier would show the client a lost connection instead of a wrong greeting or a
            // timeout.
            while (read(peer, &byte, 1) > 0) {
            }
            close(peer);
        });
    }
    ~FakeServer() {
        // The shutdown wakes a worker still blocked in accept because no client ever came. Without
        // it the join below would wait forever.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        worker.join();
    }
    int port() const { return portNo; }

private:
    std::string text;
    int fd = -1;
    int portNo = 0;
    std::thread worker;
};

// A stand-in that speaks the protocol as the daemon does (plain entry, every command
// answered "OK", uploads taken) until the command `at`, and there lets the client down:
// an upload gets one MiB of its data taken and then the connection closed, or, with
// `stall`, nothing read any more; "burnSession" gets the progress of a write and then
// the connection closed.
class DroppingServer {
public:
    // One object serves one connection: the worker accepts a single peer, talks to it in serve()
    // and ends. Each case therefore needs its own server.
    DroppingServer(std::string at, bool stall) : dropAt(std::move(at)), stalls(stall) {
        fd = listenOnLoopback(portNo);
        // The pipe exists to end a stall: the worker sleeps on its read end, and the destructor
        // writes one byte to the other.
        if (pipe2(wake, O_CLOEXEC) != 0)
            wake[0] = wake[1] = -1;
        worker = std::thread([this] { serve(); });
    }
    ~DroppingServer() {
        // There are two places where the worker can be blocked: in accept, which the shutdown
        // ends, and in the stall's poll, which the byte in the pipe ends. Both are dealt with
        // before the join, and the pipe is closed only after it, when the worker no longer uses
        // it.
        shutdown(fd, SHUT_RDWR);
        close(fd);
        if (write(wake[1], "x", 1) < 0) {
        }
        worker.join();
        close(wake[0]);
        close(wake[1]);
    }
    int port() const { return portNo; }
    // Whether the client came as far as the command where the server drops it.
    bool reached() const { return dropped; }

private:
    // Reads byte by byte so that nothing behind the newline is consumed: the data of an upload
    // follows its command on the same stream and belongs to take(). False means that the
    // connection ended before a full line came.
    bool readLine(int peer, std::string& line) {
        line.clear();
        char c;
        while (recv(peer, &c, 1, 0) == 1) {
            if (c == '\n')
                return true;
            line += c;
        }
        return false;
    }
    // Reads exactly this many bytes and discards them; false if the peer closes or fails first.
    bool take(int peer, long long bytes) {
        std::vector<char> buffer(1 << 16);
        while (bytes > 0) {
            // The request is capped at what is still due, so that the next command stays in the
            // socket. Of 70000 bytes, for example, at most 65536 are asked for first, and after a
            // full read at most 4464.
            ssize_t n = recv(peer, buffer.data(),
                             static_cast<size_t>(std::min<long long>(bytes, 1 << 16)), 0);
            if (n <= 0)
                return false;
            bytes -= n;
        }
        return true;
    }
    void say(int peer, const std::string& text) {
        // MSG_NOSIGNAL turns a write to a client that has gone into an error, which is ignored
        // here; the SIGPIPE would otherwise end the whole test program.
        if (send(peer, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
        }
    }
    void serve() {
        int peer = accept(fd, nullptr, nullptr);
        if (peer < 0)
            return;
        std::string line;
        // The first line is answered with the greeting whatever it contains. Only the lines after
        // it are treated as commands.
        if (readLine(peer, line))
            say(peer, "INFO QVBserver Pro 1.0.0\nOK connected\nERR empty command\n");
        while (readLine(peer, line)) {
            std::istringstream words(line);
            std::string word, name;
            // The size is the third word of the command. Commands with fewer words leave it at
            // zero, and it is used only for putFile.
            long long size = 0;
            words >> word >> name >> size;
            if (word == dropAt) {
                // Set before any data is taken, so reached() tells that the command arrived, even
                // if the client gives up during the transfer.
                dropped = true;
                if (word == "burnSession")
                    say(peer, "HINT writer reserved\nHINT CD detected\nHINT making image\n"
                              "HINT cdrecord started\nHINT Track 01: 3 of 10\n");
                else if (!take(peer, 1 << 20))
                    break;
                // While it stalls, the connection stays open but unread: the socket buffers fill
                // up and the client can send no more, without seeing an error or a close.
                if (stalls) {
                    pollfd p{wake[0], POLLIN, 0};
                    poll(&p, 1, -1);
                }
                break;
            }
            // The data must be taken before the reply is sent; left in the stream, it would be
            // read as further commands.
            if (word == "putFile" && !take(peer, size))
                break;
            say(peer, word == "putFile" ? "OK file stored\n" : "OK \n");
        }
        // Unread data makes the close a reset, as a server that dies does.
        close(peer);
    }

    std::string dropAt;
    bool stalls;
    int fd = -1;
    int portNo = 0;
    int wake[2] = {-1, -1};
    // Atomic because the worker sets it while the test thread may read it through reached().
    std::atomic<bool> dropped{false};
    std::thread worker;
};

class ClientConnection : public ClientFixture {};

// What qvb said on standard error beside the note that it trusts a new server.
std::vector<std::string> errorLines(const ProgramResult& r) {
    // The note about a new server is dropped by its prefix, so a test can demand an exact number
    // of error lines whether or not its run was the first contact.
    std::vector<std::string> lines;
    for (const std::string& line : linesOf(r.err))
        if (line.rfind("qvb: first connection to ", 0) != 0)
            lines.push_back(line);
    return lines;
}

// The steps build on each other: the first run records the certificate, and the later ones meet
// the same certificate, another one, and none at all. The record from the first run has to survive
// throughout, as the last two refusals depend on it.
TEST_F(ClientConnection, TrustOnFirstUseKeepsTheCertificateAndRefusesAChangedOne) {
    sandbox.set("SSL", "true");
    std::string pem = sandbox.configDir() + "/ssl.pem";
    writeTestCertificate(pem, "first");
    addAccount("anna", "secret");
    start();
    const std::vector<std::string> asAnna = {"QVB_USER=anna", "QVB_PASSWORD=secret"};

    ProgramResult first = qvb({"projects"}, asAnna);
    ASSERT_EQ(first.exitCode, 0) << first.all();
    EXPECT_NE(first.err.find("qvb: first connection to " + server()), std::string::npos)
        << first.all();
    ASSERT_TRUE(fileExists(knownServers()));
    // The text is held in memory so that it can be compared with the file again after the refused
    // connection.
    std::string kept = readFile(knownServers());
    EXPECT_EQ(kept, server() + " SHA256 " + opensslFingerprint(pem) + "\n");
    struct stat st {};
    // The mask removes the file type from the mode; what remains must be read and write for the
    // owner alone.
    stat(knownServers().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second run against the same certificate has to be silent about it, which shows that the
    // record is read back and matched.
    ProgramResult again = qvb({"projects"}, asAnna);
    EXPECT_EQ(again.exitCode, 0) << again.all();
    EXPECT_EQ(again.err.find("first connection"), std::string::npos) << again.all();

    // Another certificate on the same address: refused, and the kept one stays.
    daemon->stop();
    // This overwrites the file, so from here on the fingerprint taken from it is the new one,
    // while the kept text still holds the old one. The error has to name the new one.
    writeTestCertificate(pem, "impostor");
    start();
    ProgramResult changed = qvb({"projects"}, asAnna);
    EXPECT_EQ(changed.exitCode, 5) << changed.all();
    EXPECT_EQ(linesOf(changed.err).size(), 1u) << changed.err;
    EXPECT_NE(changed.err.find("qvb: the certificate of " + server() + " has changed"),
              std::string::npos)
        << changed.err;
    EXPECT_NE(changed.err.find(opensslFingerprint(pem)), std::string::npos) << changed.err;
    EXPECT_EQ(readFile(knownServers()), kept);
    // The same mismatch is passed over when the user asks for it explicitly, so the refusal above
    // comes from the check and not from a broken server.
    ProgramResult insecure = qvb({"--insecure", "projects"}, asAnna);
    EXPECT_EQ(insecure.exitCode, 0) << insecure.all();

    // A known server that suddenly offers no TLS may be somebody in between.
    daemon->stop();
    sandbox.set("SSL", "false");
    start();
    ProgramResult downgraded = qvb({"projects"}, asAnna);
    EXPECT_EQ(downgraded.exitCode, 5) << downgraded.all();
    EXPECT_NE(downgraded.err.find("offered no TLS"), std::string::npos) << downgraded.err;
    // Asking for an unencrypted connection on the command line lifts the refusal of the same
    // server.
    ProgramResult plain = qvb({"--plain", "projects"}, asAnna);
    EXPECT_EQ(plain.exitCode, 0) << plain.all();
}

// All cases share one daemon with TLS on, and the table gives each its arguments, environment,
// exit status and error lines.
TEST_F(ClientConnection, EveryFailureIsOneClearLineWithItsStatus) {
    addAccount("anna", "secret");
    sandbox.set("SSL", "true");
    start();
    // Each of these accepts a single connection, so each can serve just one case of the table.
    FakeServer garbage("SSH-2.0-OpenSSH_9.2\r\n");
    FakeServer silent("");
    TempDir local("qvblocal");
    std::filesystem::create_directories(local.file("tree"));
    // The tree mixes a readable file with a link to nothing and a named pipe. The burn must report
    // both bad entries in one run and not stop at the first.
    writeFile(local.file("tree/good.txt"), "fine\n");
    writeFile(local.file("tree/good.txt.mp3"), "not really sound\n");
    symlink("nowhere", local.file("tree/dangling").c_str());
    mkfifo(local.file("tree/pipe").c_str(), 0600);
    // The unknown setting is on the second line, which is why the expected message contains ":2:".
    writeFile(local.file("config"), "server = here\nbogus = 1\n");
    int nobody = Sandbox::freePort();

    // The statuses fall into groups: 1 for local files that cannot be used, 2 for a wrong call or
    // configuration, 3 for a refusal by the server and 4 for a connection that fails. A changed or
    // missing certificate, tested above, gives 5.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::vector<std::string> lines; // each must appear in its own line of stderr
    } cases[] = {
        {"no server",
         {"projects"},
         {"QVB_SERVER=127.0.0.1:" + std::to_string(nobody), "QVB_USER=anna"},
         4,
         {"qvb: cannot connect to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused"}},
        {"unknown host",
         {"--server", "no-such-host.invalid", "projects"},
         {"QVB_USER=anna"},
         4,
         {"qvb: cannot find the server no-such-host.invalid"}},
        {"bad port",
         {"--server", "localhost:http", "projects"},
         {"QVB_USER=anna"},
         2,
         {"qvb: invalid port in \"localhost:http\""}},
        {"wrong password",
         {"projects"},
         {"QVB_USER=anna", "QVB_PASSWORD=wrong"},
         3,
         {"qvb: login as anna refused: Invalid password."}},
        {"unknown user",
         {"projects"},
         {"QVB_USER=zora", "QVB_PASSWORD=x"},
         3,
         {"qvb: login as zora refused: Unknown user."}},
        {"not our protocol",
         {"projects"},
         {"QVB_SERVER=127.0.0.1:" + std::to_string(garbage.port()), "QVB_USER=anna"},
         4,
         {"qvb: the server at 127.0.0.1:" + std::to_string(garbage.port()) +
          " sent garbage: \"SSH-2.0-OpenSSH_9.2\""}},
        {"silent peer",
         {"--timeout", "1", "projects"},
         {"QVB_SERVER=127.0.0.1:" + std::to_string(silent.port()), "QVB_USER=anna"},
         4,
         {"qvb: the server at 127.0.0.1:" + std::to_string(silent.port()) +
          " did not answer within 1 seconds"}},
        {"bad configuration file",
         {"--config", local.file("config"), "projects"},
         {"QVB_USER=anna"},
         2,
         {"qvb: " + local.file("config") + ":2: unknown setting \"bogus\""}},
        {"unreadable files",
         {"burn", local.file("tree")},
         {},
         1,
         {"qvb: " + local.file("tree/dangling") + ": a link that leads nowhere",
          "qvb: " + local.file("tree/pipe") + ": neither a file nor a directory"}},
        {"no password",
         {"projects"},
         {"QVB_USER=anna"},
         2,
         {"qvb: no terminal to ask for Password"}},
        // A server that decodes no MP3 says so before anything is sent, and how to change it.
        {"mp3 without decoding",
         {"audio", local.file("tree/good.txt.mp3")},
         {},
         3,
         {"qvb: " + local.file("tree/good.txt.mp3") +
          ": the server does not decode mp3 files; its administrator turns that on with "
          "MP3decoding (mpg123 installed) on the General page of http://"}},
        // Projects belong to an account; an anonymous list would always be empty.
        {"projects without a user", {"projects"}, {}, 2, {"qvb: projects needs a user"}},
        // The status needs no login, but a password that is wrong is said so.
        {"status with a wrong password",
         {"status"},
         {"QVB_USER=anna", "QVB_PASSWORD=wrong"},
         3,
         {"qvb: login as anna refused: Invalid password."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramCall call;
        ProgramResult r = qvb(c.args, c.env, 30);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.status) << r.all();
        std::vector<std::string> lines = errorLines(r);
        EXPECT_EQ(lines.size(), c.lines.size()) << r.err;
        for (size_t i = 0; i < c.lines.size() && i < lines.size(); ++i)
            EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    }
    // Nothing of the broken tree reached the server.
    EXPECT_EQ(readFile(sandbox.logFile()).find("newSession"), std::string::npos);
}

// The daemon is not started here; each case talks to a DroppingServer, which breaks off at a
// chosen command.
TEST_F(ClientConnection, AServerLostMidUploadOrMidBurnIsOneLineAndAStatus) {
    TempDir local("qvbdrop");
    std::filesystem::create_directories(local.file("tree"));
    // Larger than what the sockets buffer, so that the upload is under way when it breaks.
    writeFile(local.file("tree/big.bin"), "");
    // Extending the empty file gives it 64 * 1048576 = 67108864 bytes that read as zeros, without
    // writing them. The server takes 1 MiB of that, so most of the upload is still to come when it
    // lets go.
    ASSERT_EQ(truncate(local.file("tree/big.bin").c_str(), 64LL << 20), 0);
    struct Case {
        const char* what;
        const char* at;
        bool stall;
        std::vector<std::string> args;
        std::string line; // what qvb says, after "qvb: " and the server's address
    } cases[] = {
        {"dropped mid-upload", "putFile", false, {"burn", local.file("tree")}, " broke"},
        {"stalled mid-upload",
         "putFile",
         true,
         {"--timeout", "2", "burn", local.file("tree")},
         " stopped taking data"},
        {"dropped mid-burn",
         "burnSession",
         false,
         {"burn", local.file("tree")},
         " closed the connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DroppingServer server(c.at, c.stall);
        std::string address = "127.0.0.1:" + std::to_string(server.port());
        std::vector<std::string> args = {"--plain", "--no-local-upload"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProgramResult r = qvb(args, {"QVB_SERVER=" + address}, 60);
        EXPECT_FALSE(r.timedOut);
        // Status 4 also covers a connection that never came about, so this check shows that the
        // failure happened at the intended command.
        EXPECT_TRUE(server.reached());
        EXPECT_EQ(r.exitCode, 4) << r.all();
        std::vector<std::string> lines = errorLines(r);
        // The checks below index the first line, so the test has to stop here if there is none.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_NE(lines[0].find(address), std::string::npos) << lines[0];
        // Compares the end of the line: with 50 characters and " broke" (6), it starts at 44. The
        // minimum keeps the subtraction from wrapping when the line is shorter than the expected
        // ending; then the whole line is compared and the check simply fails.
        EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), c.line.size())),
                  c.line)
            << lines[0];
    }
}

TEST_F(ClientConnection, ConfigurationErrorOfTheServerIsReportedAsSuch) {
    // The path names a file that does not exist. The daemon still starts and accepts the
    // connection, and the error shows up as a refusal of the session with status 3.
    sandbox.set("cdrecordSimulationPath", sandbox.path("missing-cdrecord"));
    start();
    ProgramResult r = qvb({"projects"}, {"QVB_USER=anna", "QVB_PASSWORD=x"});
    EXPECT_EQ(r.exitCode, 3) << r.all();
    ASSERT_EQ(errorLines(r).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("refuses the session: Server Configuration Error - see http://"),
              std::string::npos)
        << r.err;
}

// The order matters: bob's login uses the password from the mail, so it comes before the mail
// program is replaced, and the later logins as anna depend on her password having been changed.
TEST_F(ClientConnection, AccountsPasswordsAndProjects) {
    addAccount("anna", "secret");
    std::string mail = sandbox.path("mail");
    // This script takes the place of the mail program and saves what it is given on standard
    // input, which is how the test learns the generated password.
    writeFile(mail, "#!/bin/sh\ncat > " + sandbox.path("mail.stdin") + "\n");
    // The script is run as a program, so it needs the execute permission.
    chmod(mail.c_str(), 0755);
    sandbox.set("mailPath", mail);
    // A project whose name the server must encode.
    std::filesystem::create_directories(
        sandbox.path("projects/anna/Sommer 2026 \xC3\xA9t\xC3\xA9"));
    writeFile(sandbox.path("projects/anna/Sommer 2026 \xC3\xA9t\xC3\xA9/description"), "x\n");
    start();

    // The password the server mailed for the last account.
    auto mailedPassword = [&] {
        // The file is read at each call, so the result belongs to the latest mail. "Password: "
        // has 10 characters: in "User: bob, Password: k7\n" it begins at 11, the password at 21,
        // and the newline at 23 gives a length of 23 - 11 - 10 = 2.
        std::string text = readFile(sandbox.path("mail.stdin"));
        size_t at = text.find("Password: ");
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 10, text.find('\n', at) - at - 10);
    };
    ProgramResult made = qvb({"account", "new", "bob", "bob@example.org"});
    EXPECT_EQ(made.exitCode, 0) << made.all();
    // The newline in front ties the name to the start of a line, so a longer name that ends in
    // "bob" would not match.
    EXPECT_NE(readFile(sandbox.configDir() + "/accounts").find("\nbob:"), std::string::npos);
    EXPECT_NE(readFile(sandbox.path("mail.stdin")).find("User: bob, Password: "),
              std::string::npos);
    ProgramResult twice = qvb({"account", "new", "bob", "bob@example.org"});
    EXPECT_EQ(twice.exitCode, 3) << twice.all();
    EXPECT_NE(twice.err.find("ID already in use."), std::string::npos) << twice.err;
    // Logging in with the mailed password proves that the mail and the stored account agree.
    // Having no projects is a success with a sentence of its own, not an error.
    ProgramResult none = qvb({"projects"}, {"QVB_USER=bob", "QVB_PASSWORD=" + mailedPassword()});
    EXPECT_EQ(none.exitCode, 0) << none.all();
    EXPECT_EQ(none.out.rfind("bob has no saved projects on ", 0), 0u) << none.out;
    // A mail that cannot be sent leaves no account, and the refusal says who can make one.
    writeFile(mail, "#!/bin/sh\nexit 1\n");
    ProgramResult unmailed = qvb({"account", "new", "carl", "carl@example.org"});
    EXPECT_EQ(unmailed.exitCode, 3) << unmailed.all();
    EXPECT_NE(unmailed.err.find("Sending an eMail to carl@example.org failed."), std::string::npos)
        << unmailed.err;
    EXPECT_NE(unmailed.err.find("with QVBuseradd carl"), std::string::npos) << unmailed.err;
    EXPECT_EQ(readFile(sandbox.configDir() + "/accounts").find("\ncarl:"), std::string::npos);

    std::string newPassword = home.file("new-password");
    // The file ends in a newline, but the JSON call below logs in with "changed one" alone, so the
    // newline must not become part of the password.
    writeFile(newPassword, "changed one\n");
    ProgramResult changed = qvb({"passwd", "--new-password-file", newPassword},
                                {"QVB_USER=anna", "QVB_PASSWORD=secret"});
    EXPECT_EQ(changed.exitCode, 0) << changed.all();
    // The old password has to stop working, otherwise the change would have left both valid.
    EXPECT_EQ(qvb({"projects"}, {"QVB_USER=anna", "QVB_PASSWORD=secret"}).exitCode, 3);

    std::string passwordFile = home.file("password");
    writeFile(passwordFile, "changed one\n");
    ProgramResult listed = qvb({"--user", "anna", "--password-file", passwordFile, "projects"});
    ASSERT_EQ(listed.exitCode, 0) << listed.all();
    // The space after the name makes sure that the whole name was printed and decoded, not just
    // its beginning.
    EXPECT_EQ(listed.out.rfind("Sommer 2026 \xC3\xA9t\xC3\xA9 ", 0), 0u) << listed.out;
    ProgramResult json = qvb({"--json", "projects"}, {"QVB_USER=anna", "QVB_PASSWORD=changed one"});
    ASSERT_EQ(json.exitCode, 0) << json.all();
    // Only the first line is parsed, as one JSON object. at() throws on empty output, which fails
    // the test instead of reading past the end.
    nlohmann::json project = nlohmann::json::parse(linesOf(json.out).at(0));
    EXPECT_EQ(project["event"], "project");
    EXPECT_EQ(project["name"], "Sommer 2026 \xC3\xA9t\xC3\xA9");
}

} // namespace
