#include "PamCheck.h"
#include "PamPolicy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <security/pam_appl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char* service = "qvbserver";
constexpr size_t maxField = 512;

struct Credentials {
    std::string user;
    std::string password;
};

// One line without its line end; false at the end of input or for an overlong line.
bool readField(std::string& field) {
    field.clear();
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
        if (field.size() >= maxField)
            return false;
        field += static_cast<char>(c);
    }
    if (!field.empty() && field.back() == '\r')
        field.pop_back();
    return c == '\n' || !field.empty();
}

void wipe(std::string& s) {
    explicit_bzero(s.data(), s.size());
    s.clear();
}

// Answers the modules' prompts: the user name for a visible prompt, the password for a
// hidden one; their messages go to the server's log (through our output).
int converse(int count, const struct pam_message** messages, struct pam_response** responses,
             void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* credentials = static_cast<Credentials*>(data);
    auto* answers =
        static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (answers == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; i++) {
        const pam_message* m = messages[i];
        const char* reply = nullptr;
        switch (m->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            reply = credentials->password.c_str();
            break;
        case PAM_PROMPT_ECHO_ON:
            reply = credentials->user.c_str();
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            printf("PAM: %s\n", m->msg != nullptr ? m->msg : "");
            break;
        default:
            break;
        }
        if (reply != nullptr) {
            answers[i].resp = strdup(reply);
            if (answers[i].resp == nullptr) {
                for (int j = 0; j < i; j++)
                    free(answers[j].resp);
                free(answers);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

} // namespace

int PamCheck::run() {
    Credentials credentials;
    if (!readField(credentials.user) || !readField(credentials.password) ||
        credentials.user.empty()) {
        wipe(credentials.password);
        printf("-pam: expected a user line and a password line\n");
        return 2;
    }
    std::string why = PamPolicy::refusal(credentials.user);
    if (!why.empty()) {
        wipe(credentials.password);
        // The name is repeated only when it is a plain one.
        bool plain = why != "not a user name";
        printf("-pam: refused: %s%s%s\n", plain ? credentials.user.c_str() : "", plain ? ": " : "",
               why.c_str());
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "QVBrootGate -pam: refused %s: %s",
               plain ? credentials.user.c_str() : "a name", why.c_str());
        return 1;
    }
    // One check at a time on the machine, after the account's pause for its failures.
    PamPolicy::Turn turn(credentials.user);
    // Modules such as pam_unix check any user only for a process whose real id is root.
    if (geteuid() == 0 && setuid(0) != 0) {
        wipe(credentials.password);
        printf("-pam: cannot become root\n");
        return 1;
    }
    struct pam_conv conversation = {converse, &credentials};
    pam_handle_t* handle = nullptr;
    int rc = pam_start(service, credentials.user.c_str(), &conversation, &handle);
    if (rc == PAM_SUCCESS)
        rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (rc == PAM_SUCCESS)
        rc = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    // Never the word the server looks for on failure.
    std::string failure = rc == PAM_SUCCESS ? "" : pam_strerror(handle, rc);
    if (handle != nullptr)
        pam_end(handle, rc);
    wipe(credentials.password);
    turn.record(rc == PAM_SUCCESS);
    if (rc != PAM_SUCCESS) {
        printf("-pam: refused: %s\n", failure.c_str());
        syslog(LOG_AUTHPRIV | LOG_NOTICE, "QVBrootGate -pam: check of %s failed: %s",
               credentials.user.c_str(), failure.c_str());
        return 1;
    }
    printf("authenticated\n");
    return 0;
}
