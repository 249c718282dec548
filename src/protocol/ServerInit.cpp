#include "protocol/ServerInit.h"

#include "config/Config.h"
#include "config/ServerStateLock.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "protocol/Accounts.h"
#include "spool/Store.h"
#include "writers/WriterQueues.h"

#include <memory>
#include <mutex>

void initialiseServer() {
    // The writer status table is static and lives as long as the process. Queues for a
    // writer list that failed its checks would hand out drives that do not work.
    if (theConfig.getErrorLevel() < Config::errorLevelError)
        WriterQueues::rebuild();

    // No session is open while this runs, so nobody holds on to the old store.
    delete theStore.exchange(nullptr);
    try {
        theStore = new Store();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog.log(1, e->getMessage().cString());
    }

    Accounts::rebuild();
}

void reloadServer() {
    // A web request that asks for the reload holds the state for reading. It lets go
    // before it waits for the reload lock: a reload already running holds that lock
    // while it waits to have the state alone, and would wait for this reader for ever.
    ServerStateLock::Pause released;
    // Two requests that both find no session open would otherwise reload at once.
    static std::mutex reloadLock; // serialises whole reloads; taken with no other lock held
    std::lock_guard<std::mutex> guard(reloadLock);
    // Web requests read the items, the writer list and the store while they are built.
    ServerStateLock::exclusive([] {
        theConfig.reload();
        initialiseServer();
    });
}
