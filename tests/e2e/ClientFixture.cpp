#include "ClientFixture.h"

#include "protocol/Accounts.h"

#include <sstream>

std::string ClientFixture::binary() {
    return std::string(QVB_BIN_DIR) + "/qvb";
}

void ClientFixture::addAccount(const std::string& user, const std::string& password) {
    std::string file = sandbox.configDir() + "/accounts";
    std::string before = fileExists(file) ? readFile(file) : "";
    writeFile(file, before + user + ":" + Accounts::hash(password.c_str()).cString() + ":\n");
}

ProgramResult ClientFixture::qvb(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, int timeoutSeconds) const {
    ProgramCall call;
    call.argv = {binary()};
    call.argv.insert(call.argv.end(), args.begin(), args.end());
    call.env = env;
    for (const std::string& standard :
         {"HOME=" + home.path(), std::string("XDG_CONFIG_HOME="), "QVB_SERVER=" + server(),
          std::string("QVB_USER="), std::string("QVB_PASSWORD=")}) {
        bool given = false;
        for (const std::string& e : env)
            given = given || e.substr(0, e.find('=')) == standard.substr(0, standard.find('='));
        if (!given)
            call.env.push_back(standard);
    }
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
