/*
 * Closes a local file the session still holds, puts the session's write protection key in front of
 * a text, and adds a HINT line to the base capabilities for each of four configuration switches
 * that is on.
 */
#include "protocol/ServerPro.h"

#include "config/Config.h"
#include "foundation/Log.h"

ServerPro::~ServerPro() {
    theLog.log(5, "~ServerPro()");
    if (localFile != nullptr)
        fclose(localFile);
    localFile = nullptr;
}

String* ServerPro::addProtectionKey(String* text) {
    // With no key set for the session, the base class decides the result.
    if (options.writeProtectionKey.isEmpty())
        return Server::addProtectionKey(text);
    return new String(emptyString.append("Key: ")
                          ->append(&options.writeProtectionKey)
                          ->append(", ")
                          ->append(text));
}

void ServerPro::sendCapabilities() {
    Server::sendCapabilities();
    for (const char* item : {"DVDSupport", "managedAccounts", "saveImageAs", "writeProtection"})
        if (theConfig.getActiveBoolean(item))
            sendInfo("HINT", "%s", item);
}
