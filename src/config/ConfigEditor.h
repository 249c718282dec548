#pragma once

#include "foundation/String.h"

struct WriterEntry;

// What the configuration pages need from the configuration: the speed choices and
// the drive table of the forms, the handler of a posted form (password check and
// change, values taken over, the file rewritten, a reload requested) and the
// configuration text page. It works on the one configuration, `theConfig`.
class ConfigEditor {
public:
    // A select element named identity + "." + medium offering the speeds the medium
    // allows, the item's editor value selected. Throws when the item is missing.
    static String* speedSelect(const WriterEntry& writer, const char* medium);
    // One table row per drive: number, name and the speed selects of the eight media.
    static String* writersTable();
    // A decoded form (lines "name=value"). Throws "Invalid password" (after a short
    // pause), "Do not match" or "Invalid new password" (a control character) and
    // changes nothing then; a value that does not parse
    // throws the parser's message and changes nothing on disk either. On success the
    // values are taken over, the file is rewritten, "Reload config pending" is recorded
    // and a reload is requested.
    static void handleConfigPost(const char* form);
    // Rewrites the configuration file with the file values, keeping comments, order
    // and lines it does not know.
    static void saveConfigFile();
    // The whole configuration as an HTML page.
    static String* configurationPage();

    // Who runs a requested reload: the protocol layer registers its deferring reload
    // at start-up. Without one, a successful post only records the pending reload.
    using ReloadRequester = void (*)();
    static void setReloadRequester(ReloadRequester requester);
    // How long a wrong password waits before it is answered (tests shorten it).
    static void setRefusalPauseMillis(int milliseconds);
    // Waits the pause owed by this thread's last refused post (once). The caller serves
    // it after the editor lock is released, so that wrong guesses do not hold up the
    // administrator's right post.
    static void serveRefusalPause();
};
