// The identity commands that touch the accounts: login, changePassword, newAccount.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "protocol/Accounts.h"
#include "protocol/Server.h"

#include <cstring>
#include <string>

namespace {

// Mails the credentials; true when the mail program took them and ended with status 0.
bool mailPassword(const char* id, const char* eMail, const char* password) {
    Process mail(theConfig.getActiveValue("mailPath").cString());
    mail.addArg("-s");
    mail.addArg("Velquarisan Account");
    mail.addArg("%s", eMail);
    mail.setOutputLog(nullptr);
    mail.start(nullptr, false);
    std::string text = std::string("User: ") + id + ", Password: " + password + "\n";
    mail.writeAllToStdin(text);
    explicit_bzero(text.data(), text.size());
    mail.closeStdin();
    while (mail.nextLine(0) != nullptr) {
    }
    return mail.getResult() == 0;
}

} // namespace

// The argument buffer is reused for the hash; the password must not linger behind it.
void CommandLine::hashPassword(int i) {
    String hash = Accounts::hash(args[i]);
    explicit_bzero(args[i], sizeof args[i]);
    strncpy(args[i], hash.cString(), maxWord);
    passwordHashed = true;
}

// Checked at every protocol version: an unchecked login would let anyone take any id.
void Server::cmdLogin(CommandLine& c) {
    const char* user = c.arg(0);
    std::shared_ptr<Accounts> accounts = Accounts::current();
    char* password = c.args[1];
    try {
        if (theConfig.getActiveBoolean("PAM"))
            accounts->authenticatePAM(user, password);
        else
            accounts->authenticate(user, password);
    } catch (Exception*) {
        explicit_bzero(password, sizeof c.args[1]);
        throw;
    }
    explicit_bzero(password, sizeof c.args[1]);
    userId.assign(user);
    // Only "unknown" has a meaning (not logged in); the hash itself is never kept.
    passwordHash.assign("checked");
    identified = true;
    sendOK("LOGIN completed");
}

void Server::cmdChangePassword(CommandLine& c) {
    if (!c.passwordHashed)
        c.hashPassword(0);
    Accounts::current()->changePassword(userId.cString(), c.arg(0));
    sendOK("%s", "");
}

void Server::cmdNewAccount(CommandLine& c) {
    if (theConfig.getActiveBoolean("managedAccounts"))
        throw new Exception("Ask the admin for an account!");
    const char* id = c.arg(0);
    const char* eMail = c.arg(1);
    Accounts::checkNewAccount(id, eMail);
    String password = Accounts::randomPassword();
    std::shared_ptr<Accounts> accounts = Accounts::current();
    accounts->add(id, Accounts::hash(password.cString()).cString(), eMail);
    bool mailed = false;
    try {
        mailed = mailPassword(id, eMail, password.cString());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog.log(1, emptyString.append("newAccount: ")->append(e->getMessage()));
    }
    if (!mailed) {
        // Nobody would ever learn the password of this account.
        accounts->remove(id);
        throw new Exception(
            emptyString.append("Sending an eMail to ")->append(eMail)->append(" failed."));
    }
    sendOK("added");
}
