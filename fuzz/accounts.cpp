// The accounts file: lookups, authentication and the rewrite of a changed line on a
// file of any content.
#include "FuzzSupport.h"

#include "foundation/Exception.h"
#include "protocol/Accounts.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <memory>

namespace {
// Exceptions arrive here as pointers, so the handler has to delete them. Wrapping each call on its
// own lets the later ones run after an earlier one has thrown.
template <typename F> void tolerate(F f) {
    try {
        f();
    } catch (Exception* e) {
        delete e;
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::scratch() + "/accounts";
    FuzzedDataProvider input(data, size);
    std::string id = input.ConsumeRandomLengthString(64);
    std::string hash = input.ConsumeRandomLengthString(64);
    std::string file = input.ConsumeRemainingBytesAsString();
    // Written anew for every input, because changePassword below may alter the file and the path
    // stays the same for the whole run.
    fuzz::writeFile(path, reinterpret_cast<const uint8_t*>(file.data()), file.size());
    Accounts accounts(path.c_str());
    char foundHash[128];
    char eMail[128];
    tolerate([&] { accounts.getByID(id.c_str(), foundHash, eMail, sizeof foundHash); });
    tolerate([&] { accounts.authenticate(id.c_str(), hash.c_str()); });
    tolerate([&] { accounts.changePassword(id.c_str(), hash.c_str()); });
    // Looks the id up again, now in whatever changePassword left behind.
    tolerate([&] { accounts.getByID(id.c_str(), foundHash, eMail, sizeof foundHash); });
    tolerate([&] { Accounts::checkNewAccount(id.c_str(), hash.c_str()); });
    return 0;
}
