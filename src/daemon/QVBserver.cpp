#include "daemon/QVBserver.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"
#include "protocol/ServerPro.h"
#include "web/HTTPServer.h"

#include <algorithm>
#include <memory>
#include <unistd.h>

QVBserver::~QVBserver() {
    // The socket's destructor performs the orderly close.
    delete socket;
    live--;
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
