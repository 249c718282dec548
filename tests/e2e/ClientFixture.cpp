/*
 * Runs the client binary as a child process in two ways: to completion with its output captured,
 * or forked into the background for tests that send it signals. Both take their variables from the
 * same merge of the caller's settings over sandbox defaults. A background child is reaped through
 * waitQvb, which kills it when the deadline passes. The other helpers change the sandbox's
 * accounts and settings.
 */
#include "ClientFixture.h"

#include "protocol/Accounts.h"

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

std::string ClientFixture::binary() {
    return std::string(QVB_BIN_DIR) + "/qvb";
}

void ClientFixture::addAccount(const std::string& user, const std::string& password) {
    std::string file = sandbox.configDir() + "/accounts";
    std::string before = fileExists(file) ? readFile(file) : "";
    // The old contents go back in front of the new line, so accounts added earlier stay.
    writeFile(file, before + user + ":" + Accounts::hash(password.c_str()).cString() + ":\n");
}

std::vector<std::string> ClientFixture::environment(const std::vector<std::string>& env) const {
    std::vector<std::string> all = env;
    for (const std::string& standard :
         {"HOME=" + home.path(), std::string("XDG_CONFIG_HOME="), "QVB_SERVER=" + server(),
          std::string("QVB_USER="), std::string("QVB_PASSWORD=")}) {
        bool given = false;
        // Only the names before '=' are compared: a caller's "QVB_SERVER=host:1" keeps the default
        // server out. The empty defaults override what a forked child would inherit from the
        // test's own environment.
        for (const std::string& e : env)
            given = given || e.substr(0, e.find('=')) == standard.substr(0, standard.find('='));
        if (!given)
            all.push_back(standard);
    }
    return all;
}

ProgramResult ClientFixture::qvb(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, int timeoutSeconds) const {
    ProgramCall call;
    call.argv = {binary()};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    call.env = environment(env);
    call.timeoutSeconds = timeoutSeconds;
    return runProgram(call);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

pid_t ClientFixture::startQvb(const std::vector<std::string>& args, const std::string& outputFile,
                              const std::vector<std::string>& env) const {
    std::vector<std::string> argv = {binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> vars = environment(env);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Both streams share one open file and its offset, so neither overwrites the other's text.
        dup2(out, 1);
        dup2(out, 2);
        int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        for (const std::string& v : vars) {
            size_t equals = v.find('=');
            setenv(v.substr(0, equals).c_str(), v.substr(equals + 1).c_str(), 1);
        }
        std::vector<char*> words;
        for (std::string& a : argv)
            words.push_back(a.data());
        words.push_back(nullptr);
        execv(words[0], words.data());
        // Reached only when execv fails; _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    return pid;
}

int ClientFixture::waitQvb(pid_t pid, std::chrono::milliseconds deadline) {
    int status = 0;
    bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, deadline);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    // Death by a signal also gives -1, so an expected 130 means that qvb caught SIGINT and exited
    // by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ClientFixture::cdWriterOnly() {
    std::string disc = sandbox.drives().device("cd");
    sandbox.set("devices", disc + "(" + disc + ")");
    sandbox.set("ejectOnReservation", "false");
}
