// The reader of stored password hashes: any text the accounts file may hold for an
// account, with any password. The cost limits it keeps (only the yescrypt parameters
// written by the server, at most 500000 SHA-512 rounds) keep every input quick.
#include "protocol/Accounts.h"

#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string password = input.ConsumeRandomLengthString(2048);
    std::string stored = input.ConsumeRemainingBytesAsString();
    bool matched = Accounts::matches(password.c_str(), stored);
    // Only the three written forms can ever match.
    if (matched && !Accounts::isOldForm(stored) && stored.rfind("$y$j9T$", 0) != 0 &&
        stored.rfind("$6$", 0) != 0)
        abort();
    return 0;
}
