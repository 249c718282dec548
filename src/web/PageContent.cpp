// The generated parts of the status, about and configuration pages.
#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "config/ServerStateLock.h"
#include "foundation/StringBuffer.h"
#include "protocol/Server.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/Status.h"
#include "web/WebFiles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace {
// Counts the status pages served; shown by "@STATUSNO@".
std::atomic<int> statusPageCount{0};

// Puts a fragment at its marker, when the page has the marker.
void place(StringBuffer& page, const char* marker, String* (Status::*fragment)()) {
    if (!pageContains(page, marker))
        return;
    std::unique_ptr<String> text((theStatus.*fragment)());
    HTTPServer::replace(page, marker, *text);
}
// While the configuration has an error the status page tries a reload, but at most
// once in errorReloadSeconds: a reload runs every check and tool, and views of the page
// in between show the last result.
bool errorReloadIsDue() {
    static std::atomic<long long> lastReload{-1};
    using namespace std::chrono;
    long long now = duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
    long long interval = std::max(0, theConfig.getActiveInt("errorReloadSeconds"));
    long long last = lastReload.load();
    if (last >= 0 && now - last < interval)
        return false;
    // One of the views that find it due runs it.
    return lastReload.compare_exchange_strong(last, now);
}
} // namespace

void HTTPServer::pageContent(HTTPRequest&, StringBuffer& page, const String& uri) {
    if (uri.equals("/about.html")) {
        std::unique_ptr<String> about(theStatus.aboutPage());
        page.clear();
        page.append(about->cString(), about->length());
    } else if (uri.equals("/status.html")) {
        if (theConfig.getErrorLevel() >= Config::errorLevelError && errorReloadIsDue()) {
            // The reload rewrites the editor values that editor pages are reading. The
            // editor lock comes before the state lock: an editor post may be waiting
            // for this page's hold to reload.
            ServerStateLock::Pause pause;
            std::lock_guard<std::mutex> editing(editorLock());
            Server::requestReload();
        }
        replace(page, "@STATUSNO@", std::to_string(++statusPageCount).c_str());
        if (pageContains(page, "<!-- connects -->")) {
            std::unique_ptr<String> box(theStatus.configErrorBox());
            std::unique_ptr<String> connections(theStatus.connectionsTable());
            if (pageContains(page, "<!-- configErrorBox -->")) {
                // A page with a place of its own for the box shows it there, outside
                // the tables, and only for an error: its invitation to reload holds
                // because viewing this page reloads; a warning stays with the header.
                std::string shown;
                if (box->length() > 0 && theConfig.getErrorLevel() >= Config::errorLevelError)
                    shown = std::string("<section class=\"card config-error\">\n") +
                            box->cString() + "</section>\n";
                replace(page, "<!-- configErrorBox -->", shown.c_str());
                replace(page, "<!-- connects -->", *connections);
            } else {
                replace(page, "<!-- connects -->",
                        (std::string(box->cString()) + connections->cString()).c_str());
            }
        }
        place(page, "<!-- sessions -->", &Status::sessionsTable);
        place(page, "<!-- statistics -->", &Status::statisticsTable);
        place(page, "<!-- store -->", &Status::storeTable);
        place(page, "<!-- writers -->", &Status::writerStatusTable);
    } else if (uri.equals("/config.html")) {
        if (pageContains(page, "<!-- config -->")) {
            std::unique_ptr<String> text(ConfigEditor::configurationPage());
            replace(page, "<!-- config -->", *text);
        }
    }
}

void HTTPServer::editorWriters(StringBuffer& page) {
    if (!pageContains(page, "<!-- writers -->"))
        return;
    std::unique_ptr<String> table(ConfigEditor::writersTable());
    replace(page, "<!-- writers -->", *table);
}
