#include "daemon/QVBserver.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "protocol/ServerPro.h"
#include "web/HTTPServer.h"

#include <algorithm>
#include <malloc.h>
#include <memory>
#include <unistd.h>

namespace {

// The most connection threads alive at once since memory was last given back.
std::atomic<int> peakSinceTrim{0};

// Every connection thread allocates from a malloc arena; after many clients came and
// went the arenas keep what they freed. Whenever the connections have halved since the
// last time (and by more than a few), the freed memory goes back to the system: a
// handful of trims when a crowd leaves, none while the number holds steady.
void returnFreedMemory(int live) {
    int peak = peakSinceTrim.load();
    if (live > peak / 2 || peak - live < 32)
        return;
    if (peakSinceTrim.compare_exchange_strong(peak, live))
        malloc_trim(0);
}

} // namespace

QVBserver::QVBserver(Socket* socket) : socket(socket) {
    int now = ++live;
    int peak = peakSinceTrim.load();
    while (now > peak && !peakSinceTrim.compare_exchange_weak(peak, now)) {
    }
}

QVBserver::~QVBserver() {
    // The socket's destructor performs the orderly close.
    delete socket;
    returnFreedMemory(--live);
}

void QVBserver::closeAtOnce() {
    int fd = socket->releaseFd();
    if (fd >= 0)
        close(fd);
}

void QVBserver::run() {
    try {
        int sniffMilliseconds = std::max(0, theConfig.getActiveInt("sniffMilliseconds"));
        if (socket->getInputStream()->waitForInput(sniffMilliseconds)) {
            // The whole request must come within the limit; a command session entered
            // through "QVBP" lifts it again.
            socket->getInputStream()->setDeadline(requestMilliseconds);
            HTTPServer http(socket);
            http.run();
        } else {
            ServerPro session(socket);
            session.run();
        }
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        theLog.log(1, emptyString.append("Exception: ")->append(e->getMessage()));
    } catch (const char* text) {
        theLog.log(1, emptyString.append("Catched: ")->append(text));
    }
    theLog.logCategory("threads", "%s", "terminated");
}
