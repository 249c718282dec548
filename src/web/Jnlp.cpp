// Arguments for a launch descriptor: a request for "NAME.jnlp?a&b" leaves them for
// the descriptors that the same peer downloads in the next seconds.
#include "foundation/Html.h"
#include "foundation/Log.h"
#include "foundation/StringBuffer.h"
#include "web/HTTPServer.h"

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {
constexpr int keepSeconds = 10;   // a newer request waits while arguments are this young
constexpr int insertSeconds = 19; // arguments go into descriptors this long

// Guards pendingArguments, pendingHost and pendingTime; taken with no other lock held.
std::mutex jnlpLock;
std::string pendingArguments;
std::string pendingHost;
time_t pendingTime = 0;

} // namespace

void HTTPServer::takeJnlpArguments(const char* peer, String& uri) {
    int at = uri.indexOf(".jnlp?");
    if (at < 0)
        return;
    std::string query = std::string(uri.cString() + at + 6) + "&";
    std::unique_ptr<String> cut(uri.substring(0, at + 5));
    uri.assign(cut.get());

    std::unique_lock<std::mutex> guard(jnlpLock);
    while (!pendingArguments.empty() && time(nullptr) - pendingTime <= keepSeconds) {
        guard.unlock();
        sleep(1);
        guard.lock();
    }
    pendingArguments.clear();
    size_t start = 0;
    for (size_t end; (end = query.find('&', start)) != std::string::npos; start = end + 1) {
        if (end > start)
            pendingArguments += "<argument>" +
                                htmlEscape(query.substr(start, end - start).c_str()) +
                                "</argument>\n\t\t";
    }
    pendingHost = peer;
    pendingTime = time(nullptr);
}

void HTTPServer::insertJnlpArguments(const char* peer, StringBuffer& page) {
    std::lock_guard<std::mutex> guard(jnlpLock);
    if (pendingArguments.empty() || pendingHost != peer ||
        time(nullptr) - pendingTime > insertSeconds)
        return;
    // Before the first argument element; a descriptor without one gets them at the end
    // of its application description.
    int at = page.indexOf("<argument>");
    if (at < 0)
        at = page.indexOf("</application-desc>");
    if (at < 0)
        return;
    page.insert(at, pendingArguments.c_str());
    theLog.log(1, emptyString.append("Insert args: ")->append(pendingArguments.c_str()));
}
