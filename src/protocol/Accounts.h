#pragma once

#include "foundation/String.h"

#include <crypt.h>
#include <memory>
#include <mutex>
#include <string>

// The accounts file: one "id:hash:eMail" line per account, read on every lookup so
// that edits by hand take effect at once. One object serves the whole daemon; the
// shell personalities make their own.
class Accounts {
public:
    // The file of the configuration (`accountsFile`).
    Accounts();
    explicit Accounts(const char* path);
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // Copies hash and e-mail address of the first line of `id` (at most size - 1
    // characters each); both are empty when the id is not found.
    void getByID(const char* id, char* hash, char* eMail, int size);
    void add(const char* id, const char* hash, const char* eMail);
    // Throws "Unknown user." when the id has no line.
    void changePassword(const char* id, const char* hash);
    // Checks the password of `id` ("Unknown user.", "Invalid password."). A hash of the
    // old form that matches is replaced by one of today's form on the way.
    void authenticate(const char* id, const char* password);
    void remove(const char* id);
    // Replaces every line of `id`, its "\n" included, by `line`.
    void replaceLine(const char* id, const char* line);
    // Through the root gate; the password never reaches the log.
    void authenticatePAM(const char* user, const char* password);

    const String& getPath() const { return path; }

    // A new hash of `password`: yescrypt through crypt(3) with a random salt of its own,
    // stored with its salt and parameters ("$y$j9T$" + salt + "$" + hash). Every
    // character of the password counts (up to maxPasswordLength, 511).
    static String hash(const char* password);
    // The longest password the hashing library takes; a longer one throws
    // "password too long" and matches nothing.
    static constexpr size_t maxPasswordLength = CRYPT_MAX_PASSPHRASE_SIZE - 1;
    // Whether `password` matches the stored hash. Read are the yescrypt form written by
    // `hash`, the SHA-512 form ("$6$", at most 500000 rounds) and the old form: the 11
    // characters of crypt(3) with the fixed salt "Xq" (only 8 characters counted there).
    // Anything else, an empty or locked ("*", "!") hash included, matches nothing.
    static bool matches(const char* password, const std::string& stored);
    // The 11-character form of older installations.
    static bool isOldForm(const std::string& stored);
    // The checks of "newAccount" before anything is stored.
    static void checkNewAccount(const char* id, const char* eMail);
    // 8 capital letters from the system's random source.
    static String randomPassword();

    // The process's object, rebuilt by the server-wide initialisation. A caller keeps
    // the returned pointer for the length of its operation, so a rebuild never pulls
    // the object away under it.
    static std::shared_ptr<Accounts> current();
    static void rebuild();
    static void forget();

private:
    struct Entry {
        bool found = false;
        std::string hash;
        std::string eMail;
    };
    Entry lookup(const std::string& id) const;
    void replaceLineLocked(const std::string& id, const std::string& line);

    String path;
    // Guards the accounts file: every read-modify-write of it happens under this lock
    // (another process, a shell personality, is not covered). No other lock is held
    // when it is taken, and none is taken under it.
    std::mutex lock;
};
