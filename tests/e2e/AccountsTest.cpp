// Accounts end to end: logins against the accounts file and through PAM, changed
// passwords, self-made accounts with their mail, the shell personalities and the root
// gate program.
#include "protocol/Accounts.h"
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/LineClient.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

#include <crypt.h>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

std::string binary(const char* name) {
    return std::string(QVB_BIN_DIR) + "/" + name;
}

// A program run with a pipe on its standard input and its output in a file.
class Child {
public:
    // Starts the program at once. args[0] must be a full path, because execv does not search PATH;
    // the environment entries ("NAME=value") are added to the inherited ones.
    Child(const std::vector<std::string>& args, const std::string& outputFile,
          const std::vector<std::string>& environment = {})
        : output(outputFile) {
        int in[2];
        if (pipe(in) != 0)
            throw std::runtime_error("pipe failed");
        // execv and putenv want writable characters, hence the copies. putenv keeps the pointer it
        // is given, so the strings have to live until execv replaces the process.
        std::vector<std::string> argv = args;
        std::vector<std::string> env = environment;
        pid = fork();
        if (pid == 0) {
            // Standard error goes to the same file, so expected texts cover both streams. O_TRUNC
            // lets several runs share one file name, each starting empty.
            int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(in[0], 0);
            dup2(fd, 1);
            dup2(fd, 2);
            // If the child kept this write end of its own input pipe, it would never see the end
            // of input.
            close(in[1]);
            for (std::string& e : env)
                putenv(e.data());
            std::vector<char*> p;
            for (std::string& a : argv)
                p.push_back(a.data());
            p.push_back(nullptr);
            execv(p[0], p.data());
            // Reached only when execv failed. _exit skips the exit handlers and buffered output
            // inherited from the test program; a test sees exit code 127.
            _exit(127);
        }
        close(in[0]);
        input = in[1];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        closeInput();
        // pid is -1 after finish() has reaped the program or when fork failed. The check matters
        // because kill(-1, ...) signals every process the caller may signal. The waitpid after the
        // kill leaves no zombie behind.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // ASSERT_EQ returns from the enclosing function, so this method must be void. A failure marks
    // the test as failed but does not stop the caller.
    void write(const std::string& text) {
        ssize_t n = ::write(input, text.data(), text.size());
        ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
    }
    // Gives the program its end of input. Resetting the descriptor allows a second call, which the
    // destructor makes, without closing a number that has since been reused.
    void closeInput() {
        if (input >= 0)
            close(input);
        input = -1;
    }
    // The raw wait status once the program has ended within the deadline, else -1.
    int finish(std::chrono::milliseconds deadline = 20s) {
        int status = -1;
        bool ended = waitFor(
            [&] {
                // Nothing is left to wait for after an earlier successful finish() or a failed
                // fork. status is still -1 then, so the caller gets the same answer as for a
                // missed deadline.
                if (pid <= 0)
                    return true;
                // WNOHANG makes this a poll: waitpid returns 0 while the program runs. Once it is
                // reaped, pid is cleared so that the destructor does not signal a number the
                // system may have given away again.
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    return true;
                }
                return false;
            },
            deadline);
        return ended ? status : -1;
    }
    std::string text() const { return readFile(output); }
    pid_t id() const { return pid; }

private:
    std::string output;
    pid_t pid = -1;
    int input = -1;
};

struct Result {
    int exitCode = -1; // -1 when it did not end normally
    std::string out;
};

// Sends the whole input, closes the pipe and only then waits, so a program that reads to the end
// of its input can finish. The output is read after that. A program still running at the default
// deadline is killed by the Child destructor.
Result run(const std::vector<std::string>& args, const std::string& input,
           const std::string& outputFile, const std::vector<std::string>& environment = {}) {
    Child child(args, outputFile, environment);
    child.write(input);
    child.closeInput();
    int status = child.finish();
    Result r;
    // The raw status has to be unpacked: on Linux, exit code 1 arrives as 256. A missed deadline
    // or an end by a signal gives -1.
    r.exitCode = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = child.text();
    return r;
}

// Each test starts with one account, anna with the password "secret". The tests call start()
// themselves, so that settings and files can be put in place before the daemon runs.
class AccountsSession : public DaemonFixture {
protected:
    void SetUp() override {
        sandbox.set("rootGatePath", binary("QVBrootGate"));
        // A line consists of id, hash and e-mail address, separated by colons; account() takes it
        // apart again.
        writeFile(accountsFile(), std::string("anna:") + Accounts::hash("secret").cString() +
                                      ":anna@example.org\n");
    }
    std::string accountsFile() const { return sandbox.configDir() + "/accounts"; }
    // The hash and e-mail fields of the first line of `id`; "-" for both when none.
    std::pair<std::string, std::string> account(const std::string& id) const {
        std::string text = readFile(accountsFile());
        // The colon belongs to the prefix, so a search for "ann" does not stop at the line of
        // "anna".
        std::string prefix = id + ":";
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find('\n', start);
            // A last line without a newline has end at npos, which substr takes as "up to the end
            // of the text".
            std::string line = text.substr(start, end == std::string::npos ? end : end - start);
            start = end == std::string::npos ? text.size() : end + 1;
            if (line.rfind(prefix, 0) != 0)
                continue;
            std::string rest = line.substr(prefix.size());
            size_t colon = rest.find(':');
            return {rest.substr(0, colon),
                    colon == std::string::npos ? "" : rest.substr(colon + 1)};
        }
        return {"-", "-"};
    }
    std::string configEnv() const { return "QVBserverConfig=" + sandbox.configFile(); }
    // A mail program that records its arguments and its input, then ends with `status`.
    std::string mailScript(int status) {
        // Both record files are overwritten on each run and have the same names whatever the
        // status. A missing mail.args therefore shows that the mail program was not run at all.
        std::string path = sandbox.path("mail-" + std::to_string(status));
        writeFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                            sandbox.path("mail.args") + "\ncat > " + sandbox.path("mail.stdin") +
                            "\nexit " + std::to_string(status) + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    // Opens a connection of its own for each call, so no earlier login can influence the answer.
    std::string login(const std::string& user, const std::string& password) {
        LineClient client(sandbox.port());
        return client.command("login " + user + " " + password).final;
    }
};

} // namespace

TEST_F(AccountsSession, LoginIsCheckedAtEveryProtocolVersion) {
    start();
    struct Case {
        const char* protocol;
        const char* line;
        const char* reply;
    };
    // In the escaped password both %65 and %u0065 stand for the letter e, so it decodes to
    // "secret". The row with "Secret" shows that case counts.
    const Case cases[] = {
        {"2", "login anna secret", "OK LOGIN completed"},
        {"2", "login anna wrong", "ERR Invalid password."},
        {"2", "login nobody secret", "ERR Unknown user."},
        {"5", "login anna secret", "OK LOGIN completed"},
        // The password is decoded before it is hashed.
        {"5", "login anna s%65cr%u0065t", "OK LOGIN completed"},
        {"5", "login anna Secret", "ERR Invalid password."},
        {"5", "login anna", "ERR error in command"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + ": " + c.line);
        // A new connection for each case keeps the protocol version and a successful login from
        // carrying over to the next one.
        LineClient client(sandbox.port());
        ASSERT_EQ(client.command(std::string("setProtocol ") + c.protocol).final, "OK ");
        EXPECT_EQ(client.command(c.line).final, c.reply);
    }
    // Waits for the masked line first, since looking for a missing password proves something only
    // once the login has been logged. After that neither the plain password nor the stored hash
    // may appear in the output.
    ASSERT_TRUE(daemon->waitForText("login anna xxxx"));
    EXPECT_EQ(daemon->output().find("secret"), std::string::npos);
    EXPECT_EQ(daemon->output().find(account("anna").first), std::string::npos);
}

TEST_F(AccountsSession, WithoutAnonymousUseOnlyALoginOpensTheSession) {
    sandbox.set("anonymousUse", "off");
    start();
    LineClient client(sandbox.port());
    EXPECT_EQ(client.command("noop").final, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(client.command("login anna wrong").final, "ERR Invalid password.");
    // Asked again because a failed login must leave the session as closed as it was.
    EXPECT_EQ(client.command("noop").final, "ERR Anonymous use is not permitted.");
    EXPECT_EQ(client.command("login anna secret").final, "OK LOGIN completed");
    EXPECT_EQ(client.command("noop").final, "OK ");
}

TEST_F(AccountsSession, ChangedPasswordReplacesTheOldOne) {
    start();
    {
        LineClient client(sandbox.port());
        // The order matters: the same command is refused before the login and accepted after it on
        // the same connection.
        EXPECT_EQ(client.command("changePassword Zq7fresh").final, "ERR Not logged in.");
        ASSERT_EQ(client.command("login anna secret").final, "OK LOGIN completed");
        EXPECT_EQ(client.command("changePassword").final, "ERR error in command");
        EXPECT_EQ(client.command("changePassword Zq7fresh").final, "OK ");
    }
    // Looks into the file as well as logging in: the new hash has to match, and the e-mail field
    // has to survive the rewriting of the line.
    EXPECT_TRUE(Accounts::matches("Zq7fresh", account("anna").first)) << readFile(accountsFile());
    EXPECT_EQ(account("anna").second, "anna@example.org");
    EXPECT_EQ(login("anna", "Zq7fresh"), "OK LOGIN completed");
    EXPECT_EQ(login("anna", "secret"), "ERR Invalid password.");
    // The new password must be masked in the log just as a login's is; the wait makes sure the
    // command has been logged before the search.
    ASSERT_TRUE(daemon->waitForText("changePassword xxxx"));
    EXPECT_EQ(daemon->output().find("Zq7fresh"), std::string::npos);
}

// An accounts file of an older installation: its lines log in as before, only with the
// right password, and the first right login stores today's form, where every character
// of a password counts.
TEST_F(AccountsSession, OldHashesLogInAndAreReplacedByTheNewForm) {
    // With a two-character salt crypt() gives the traditional DES form, 13 characters that begin
    // with the salt. substr(2) keeps the 11 characters after it, and that is what the old line
    // holds.
    std::string old = std::string(crypt("abcdefgh1", "Xq")).substr(2);
    writeFile(accountsFile(), "old:" + old + ":old@example.org\n");
    start();
    // DES crypt looks at the first 8 characters only. "abcdefgh1" and "abcdefgh2x" share
    // "abcdefgh", so this differing password is accepted once.
    EXPECT_EQ(login("old", "abcdefgh2x"), "OK LOGIN completed"); // 8 characters counted
    std::string fresh = account("old").first;
    // "$y$" is the crypt prefix of yescrypt. The stored hash now comes from the password typed at
    // that login, which is why "abcdefgh1" is refused below and "abcdefgh2x" goes on working.
    EXPECT_EQ(fresh.rfind("$y$j9T$", 0), 0u) << fresh;
    EXPECT_EQ(account("old").second, "old@example.org");
    EXPECT_EQ(login("old", "abcdefgh1"), "ERR Invalid password.");
    EXPECT_EQ(login("old", "abcdefgh2x"), "OK LOGIN completed");
    // A login against the new form must not write the entry again; hashing anew with another salt
    // would change this string.
    EXPECT_EQ(account("old").first, fresh);
}

TEST_F(AccountsSession, NewAccountMailsAPasswordThatLogsIn) {
    sandbox.set("mailPath", mailScript(0));
    start();
    {
        LineClient client(sandbox.port());
        EXPECT_EQ(client.command("newAccount carl carl@example.org").final, "OK added");
        EXPECT_EQ(client.command("newAccount carl other@example.org").final,
                  "ERR ID already in use.");
    }
    // One argument per line: the subject option, the subject and the recipient. As the script
    // overwrites its record, carl's own address here also shows that the refused second request
    // sent no mail.
    EXPECT_EQ(readFile(sandbox.path("mail.args")), "-s\nVelquarisan Account\ncarl@example.org\n");
    std::smatch m;
    std::string body = readFile(sandbox.path("mail.stdin"));
    // regex_match has to cover the whole text, so the mail holds this one line and nothing else.
    // The group picks out the generated password, eight capital letters, for the login below.
    ASSERT_TRUE(std::regex_match(body, m, std::regex("User: carl, Password: ([A-Z]{8})\n")))
        << body;
    std::string password = m[1];
    EXPECT_TRUE(Accounts::matches(password.c_str(), account("carl").first));
    EXPECT_EQ(account("carl").second, "carl@example.org");
    EXPECT_EQ(login("carl", password), "OK LOGIN completed");
    // The generated password goes out by mail only and must not show up in the daemon's output.
    EXPECT_EQ(daemon->output().find(password), std::string::npos);
}

TEST_F(AccountsSession, NewAccountThatCannotBeMailedIsRemovedAgain) {
    // Status 1 makes the script record its call and then fail, so the daemon has to undo an
    // account it has just made.
    sandbox.set("mailPath", mailScript(1));
    start();
    LineClient client(sandbox.port());
    EXPECT_EQ(client.command("newAccount dora dora@example.org").final,
              "ERR Sending an eMail to dora@example.org failed.");
    EXPECT_EQ(readFile(accountsFile()).find("dora"), std::string::npos);
    // "Unknown user." rather than "Invalid password." shows that the account itself is gone,
    // whatever password it was given.
    EXPECT_EQ(client.command("login dora AAAAAAAA").final, "ERR Unknown user.");
    // The mail program was run and got the address.
    EXPECT_EQ(readFile(sandbox.path("mail.args")), "-s\nVelquarisan Account\ndora@example.org\n");
}

TEST_F(AccountsSession, NewAccountRefusalsRunNoMailProgram) {
    sandbox.set("mailPath", mailScript(0));
    start();
    struct Case {
        const char* line;
        const char* reply;
    };
    // The rows run in order over one connection, so the setProtocol row is a step that holds for
    // the rows after it. There %7C stands for | and %20 for a space, which puts a pipe or a second
    // recipient into a single argument.
    const Case cases[] = {
        {"newAccount eve -x@y", "ERR invalid e-mail address"},
        // The mail program pipes a message to a recipient "|command" and appends it to
        // a recipient that names a file; one argument may hold several recipients.
        {"newAccount eve |touch", "ERR invalid e-mail address"},
        {"newAccount eve /tmp/eve", "ERR invalid e-mail address"},
        {"newAccount eve +eve", "ERR invalid e-mail address"},
        {"setProtocol 4", "OK "},
        {"newAccount eve eve@example.org,%7Ctouch%20x", "ERR invalid e-mail address"},
        {"newAccount eve eve@example.org%20/tmp/eve", "ERR invalid e-mail address"},
        {"newAccount eve.log eve@example.org", "ERR reserved user name"},
        {"newAccount sessions eve@example.org", "ERR reserved user name"},
        {"newAccount e-ve eve@example.org", "ERR invalid user name"},
        {"newAccount ../eve eve@example.org", "ERR invalid user name"},
        {"newAccount eve", "ERR error in command"},
    };
    LineClient client(sandbox.port());
    for (const Case& c : cases)
        EXPECT_EQ(client.command(c.line).final, c.reply) << c.line;
    // The script writes this file whenever it runs, so its absence shows that each refusal came
    // before any mail was attempted.
    EXPECT_FALSE(fileExists(sandbox.path("mail.args")));
    EXPECT_EQ(readFile(accountsFile()).find("eve"), std::string::npos);
}

TEST_F(AccountsSession, ManagedAccountsAreMadeOnlyByTheAdmin) {
    sandbox.set("mailPath", mailScript(0));
    sandbox.set("managedAccounts", "on");
    start();
    LineClient client(sandbox.port());
    // Name and address are acceptable in themselves, and the mail program would succeed, so
    // managedAccounts is the only reason left for the refusal.
    EXPECT_EQ(client.command("newAccount eve eve@example.org").final,
              "ERR Ask the admin for an account!");
    EXPECT_FALSE(fileExists(sandbox.path("mail.args")));
}

TEST_F(AccountsSession, ShellPersonalitiesAddAccountsAndChangePasswords) {
    std::string out = sandbox.path("tool.out");
    // Runs before the daemon is started: the tool finds the accounts file through the
    // configuration named in its environment and needs no server.
    Result added = run({binary("QVBuseradd"), "frank"}, "first\n", out, {configEnv()});
    EXPECT_EQ(added.exitCode, 0);
    EXPECT_EQ(added.out, "Enter password for frank: ");
    EXPECT_TRUE(Accounts::matches("first", account("frank").first)) << readFile(accountsFile());
    EXPECT_EQ(account("frank").first.rfind("$y$", 0), 0u);
    // The tool asks for no address, so the e-mail field stays empty.
    EXPECT_EQ(account("frank").second, "");
    // The id is already taken, and the exact text shows that this is reported only after the
    // password prompt. The old password has to survive, which the login with "first" confirms.
    Result again = run({binary("QVBuseradd"), "frank"}, "other\n", out, {configEnv()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "Enter password for frank: ID already in use.\n");

    start();
    EXPECT_EQ(login("frank", "first"), "OK LOGIN completed");

    // The daemon keeps running while the tool rewrites the file, so the logins below test whether
    // the change is picked up without a restart.
    Result changed = run({binary("QVBpasswd"), "frank"}, "second\n", out, {configEnv()});
    EXPECT_EQ(changed.exitCode, 0);
    EXPECT_EQ(changed.out, "Enter new password for frank: ");
    // Read on every lookup: the running daemon sees the change at once.
    EXPECT_EQ(login("frank", "second"), "OK LOGIN completed");
    EXPECT_EQ(login("frank", "first"), "ERR Invalid password.");
}

TEST_F(AccountsSession, ShellPersonalitiesRefuseMissingAndUnknownUsers) {
    std::string out = sandbox.path("tool.out");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    };
    // The usage line repeats the program's path as it was called, hence binary() in the expected
    // text. For an unknown user the prompt comes first and the refusal follows on the same line.
    const Case cases[] = {
        {{binary("QVBpasswd")}, 1, "Usage: " + binary("QVBpasswd") + " <userid>\n"},
        {{binary("QVBuseradd")}, 1, "Usage: " + binary("QVBuseradd") + " <userid>\n"},
        {{binary("QVBpasswd"), "a", "b"}, 1, "Usage: " + binary("QVBpasswd") + " <userid>\n"},
        {{binary("QVBpasswd"), "nobody"}, 1, "Enter new password for nobody: Unknown user.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Result r = run(c.args, "pw\n", out, {configEnv()});
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.out, c.output);
    }
    // Changing the password of an unknown user must not create the account.
    EXPECT_EQ(readFile(accountsFile()).find("nobody"), std::string::npos);
}

namespace {

// /etc/pam.d/qvbserver for the test: pam_exec accepts one fixed user and password.
class PamService {
public:
    static constexpr const char* path = "/etc/pam.d/qvbserver";
    PamService() {
        std::string check = dir.file("check");
        // pam_exec puts the user into PAM_USER and, with expose_authtok, writes the password to
        // the script's standard input with a NUL at its end, which tr removes. The exit status of
        // the last test is the verdict: 0 accepts.
        writeFile(check, "#!/bin/sh\npassword=$(/usr/bin/tr -d '\\000')\n"
                         "[ \"$PAM_USER\" = qvbtest ] && [ \"$password\" = right-one ]\n");
        chmod(check.c_str(), 0755);
        writeFile(path, "auth required pam_exec.so expose_authtok quiet " + check +
                            "\naccount required pam_permit.so\n");
        // Set only after the service file has been written, so the destructor does not delete a
        // file this object did not make.
        installed = true;
    }
    PamService(const PamService&) = delete;
    PamService& operator=(const PamService&) = delete;
    ~PamService() {
        if (installed)
            unlink(path);
    }

private:
    // Members are destroyed after the destructor body, so the service file is unlinked before the
    // directory with the script it names goes.
    TempDir dir{"qvbpam"};
    bool installed = false;
};

} // namespace

namespace {

// The accounts the gate answers for, and the pace of its checks. Each case runs with a
// root configuration file and a state file of its own.
// (Part of the PAM test below: the PAM service file is one for the machine.)
void checkPamPolicy() {
    TempDir dir;
    std::string rootConfig = dir.file("config-root");
    writeFile(rootConfig, "user=qvb\npamAllowedUsers = daemon, bin\n");
    // Only the owner may write the file, so its list counts. The mode is loosened further down to
    // show the opposite.
    chmod(rootConfig.c_str(), 0644);
    // A state file in the temporary directory keeps the failures counted here apart from those of
    // other runs.
    std::vector<std::string> env = {"QVBrootGateConfig=" + rootConfig,
                                    "QVBrootGatePamState=" + dir.file("state")};
    std::string out = dir.file("gate.out");
    struct Case {
        const char* user;
        const char* refusal; // the gate's own refusal, before PAM is asked
    } cases[] = {
        {"root", "-pam: refused: root: root is never checked\n"},
        {"sync", "-pam: refused: sync: a system account, not listed in pamAllowedUsers\n"},
        {"-x", "-pam: refused: not a user name\n"},
        {"daemon", nullptr}, // listed: PAM is asked (and refuses)
        {"nobody", nullptr}, // an ordinary uid
    };
    // The PAM script accepts only qvbtest, so each user here fails even with "right-one". What
    // differs is who refuses: where a refusal text is given, the output must be exactly that.
    for (const Case& c : cases) {
        Result r =
            run({binary("QVBrootGate"), "-pam"}, std::string(c.user) + "\nright-one\n", out, env);
        EXPECT_NE(r.exitCode, 0) << c.user;
        if (c.refusal != nullptr) {
            EXPECT_EQ(r.out, c.refusal);
        } else {
            EXPECT_EQ(r.out.find("is never checked"), std::string::npos) << c.user << r.out;
        }
    }
    // A listing in a file that others may write counts for nothing.
    chmod(rootConfig.c_str(), 0666);
    // The same user was passed on to PAM a moment ago; only the file mode has changed since.
    EXPECT_EQ(run({binary("QVBrootGate"), "-pam"}, "daemon\nx\n", out, env).out,
              "-pam: refused: daemon: a system account, not listed in pamAllowedUsers\n");

    // Four wrong guesses at once are checked one after the other, each waiting longer:
    // 250 + 500 + 1000 ms at least.
    auto begin = std::chrono::steady_clock::now();
    // The four programs are started before the first is waited for, so they compete for the same
    // state file. Running them one by one would not show that parallel guesses are held back too.
    std::vector<std::unique_ptr<Child>> guesses;
    for (int i = 0; i < 4; i++) {
        guesses.push_back(
            std::make_unique<Child>(std::vector<std::string>{binary("QVBrootGate"), "-pam"},
                                    dir.file("guess" + std::to_string(i)), env));
        guesses.back()->write("qvbtest\nwrong-" + std::to_string(i) + "\n");
        guesses.back()->closeInput();
    }
    for (auto& g : guesses) {
        // Gets more than the default deadline, because the last guess sits through the pauses of
        // the others. A missed deadline gives -1, which WIFEXITED rejects on Linux, so it counts
        // as a failure.
        int status = g->finish(30s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << g->text();
    }
    // 250 + 500 + 1000 = 1750 ms. As a lower bound it cannot fail on a slow machine.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1750ms);
    // The right password still logs in (after the pause), and a success clears the count.
    EXPECT_EQ(run({binary("QVBrootGate"), "-pam"}, "qvbtest\nright-one\n", out, env).out,
              "authenticated\n");
    auto again = std::chrono::steady_clock::now();
    EXPECT_NE(run({binary("QVBrootGate"), "-pam"}, "qvbtest\nwrong\n", out, env).exitCode, 0);
    // Without the reset this check would wait 4 s (the pause after five failures); the
    // bound leaves room for slow builds.
    EXPECT_LT(std::chrono::steady_clock::now() - again, 3000ms);
}

} // namespace

TEST_F(AccountsSession, PamLoginsGoThroughTheRootGate) {
    if (geteuid() != 0)
        GTEST_SKIP() << "installing a PAM service needs root";
    // PamService would overwrite an existing file and delete it at the end, so a machine that has
    // this service set up is left alone.
    if (fileExists(PamService::path))
        GTEST_SKIP() << PamService::path << " exists already";
    PamService service;
    std::string out = sandbox.path("gate.out");
    // The gate is tried directly first, so that a failure of the service file or the script shows
    // up before the daemon is involved.
    Result good = run({binary("QVBrootGate"), "-pam"}, "qvbtest\nright-one\n", out);
    EXPECT_EQ(good.exitCode, 0);
    EXPECT_NE(good.out.find("authenticated"), std::string::npos) << good.out;
    Result bad = run({binary("QVBrootGate"), "-pam"}, "qvbtest\nwrong-one\n", out);
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_EQ(bad.out.find("authenticated"), std::string::npos) << bad.out;

    // Set before start(), so the daemon begins with PAM in place of the accounts file.
    sandbox.set("PAM", "on");
    start();
    EXPECT_EQ(login("qvbtest", "right-one"), "OK LOGIN completed");
    EXPECT_EQ(login("qvbtest", "wrong-one"), "ERR Could not authenticate with PAM");
    // The accounts file plays no part.
    EXPECT_EQ(login("anna", "secret"), "ERR Could not authenticate with PAM");
    EXPECT_EQ(daemon->output().find("right-one"), std::string::npos);

    // The accounts the gate answers for, and the pace of its checks.
    checkPamPolicy();
}

TEST(RootGate, StopsWhenItsCancelMarkerAppears) {
    TempDir dir;
    std::string cancelDir = dir.file("cancel");
    // Mode 0700 makes this a directory only its owner can write to, in contrast to /tmp below.
    ASSERT_EQ(mkdir(cancelDir.c_str(), 0700), 0);
    // Waits for its input while the markers are created.
    Child gate({binary("QVBrootGate"), "-pam"}, dir.file("gate.out"),
               {"QVBcancelDir=" + cancelDir});
    // Where anybody may write, a marker is nobody's request: the gate goes on.
    std::string foreign = "/tmp/QVBcancel-" + std::to_string(gate.id());
    writeFile(foreign, "");
    // Here -1 is the wanted result: the gate is still running after 1.5 s. finish() keeps the pid
    // in that case, so the same gate can be waited for again below.
    EXPECT_EQ(gate.finish(1500ms), -1) << gate.text();
    // The gate must leave a marker it does not accept in place; the test removes it itself.
    EXPECT_TRUE(fileExists(foreign));
    unlink(foreign.c_str());

    // The name carries the process id of the gate, so a marker is meant for one running program
    // and can be made only after its start.
    std::string marker = cancelDir + "/QVBcancel-" + std::to_string(gate.id());
    writeFile(marker, "");
    int status = gate.finish();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(gate.text(), "cancelled\n");
    // An accepted marker is removed by the gate, so it cannot stop a later process that gets the
    // same id.
    EXPECT_FALSE(fileExists(marker));
}

TEST(RootGate, PrepareDeviceRefusesEverythingButADrive) {
    TempDir dir;
    std::string outside = dir.file("node");
    writeFile(outside, "");
    struct Case {
        std::string path;
        std::string message;
        bool needsRoot;
    };
    // Below /dev only root may create files.
    std::string regular = "/dev/qvbtest-regular-" + std::to_string(getpid());
    // The process id in both names keeps test programs running at the same time apart.
    std::string link = "/dev/qvbtest-link-" + std::to_string(getpid());
    bool root = geteuid() == 0;
    if (root) {
        writeFile(regular, "");
        symlink(regular.c_str(), link.c_str());
    }
    // "/dev/../" starts with the right prefix but climbs back out of /dev, so comparing the
    // beginning of the path is not enough. "dev/null" lacks the leading slash. /dev/null is a real
    // device node and is refused for its kind.
    const Case cases[] = {
        {outside, "not a device below /dev", false},
        {"/dev/../" + outside, "not a device below /dev", false},
        {"dev/null", "not a device below /dev", false},
        {"/dev/null", "not a CD/DVD drive", false},
        {regular, "not a device node", true},
        {link, "is a symbolic link", true},
    };
    // Root may hand a node to anybody, so a refusal must come from the path alone.
    uid_t uid = root ? 12345 : getuid();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Without root the two files below /dev were not created, so these rows would get another
        // message.
        if (c.needsRoot && !root)
            continue;
        std::string out;
        int status = runProgram({binary("QVBrootGate"), "-prepareDevice", "dev=" + c.path,
                                 "uid=" + std::to_string(uid)},
                                out);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // The whole output is compared, so nothing else may be printed before or after the
        // refusal.
        EXPECT_EQ(out, "-prepareDevice: " + c.path + ": " + c.message + "\n");
    }
    if (root) {
        struct stat st;
        // Root created the file, so its owner must still be 0. A gate that refused but had already
        // handed the file over would leave 12345 here.
        ASSERT_EQ(stat(regular.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        unlink(link.c_str());
        unlink(regular.c_str());
    }
    struct stat null;
    // /dev/null is shared by the whole machine, so its owner is checked whether or not the test
    // runs as root.
    ASSERT_EQ(stat("/dev/null", &null), 0);
    EXPECT_EQ(null.st_uid, 0u);
}

// The pattern for the drive list may repeat zero times, so a machine without any drive passes with
// empty output.
TEST(RootGate, ListsDrivesAndAnswersScsi) {
    std::string out;
    int status = runProgram({binary("QVBrootGate"), "-listIDEDevices"}, out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Three words per drive, whatever drives this machine has.
    EXPECT_TRUE(std::regex_match(out, std::regex("(/dev/\\S+ \\S+ \\S+\n)*"))) << out;
    // Only the exit code is checked, since the answer depends on the machine's hardware.
    status = runProgram({binary("QVBrootGate"), "-scsi"}, out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // An option the gate does not know has to end in an error instead of being ignored.
    status = runProgram({binary("QVBrootGate"), "-bogus"}, out);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
}
