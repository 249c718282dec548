#include "daemon/ServiceAnnouncer.h"

#include "foundation/Log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <string>
#include <unistd.h>

namespace {

// What the announcement holds. Touched only from Avahi's own thread once `start` has
// handed it over (the threaded poll runs every callback there, one at a time).
struct Announcement {
    AvahiThreadedPoll* poll = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string name;
    int port = 0;
    bool secure = false;
};

void logText(int level, const std::string& text) {
    theLog.log(level, ("ServiceAnnouncer: " + text).c_str());
}

void publish(Announcement& a, AvahiClient* client);

void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto& a = *static_cast<Announcement*>(context);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        logText(2, "announced as \"" + a.name + "\" (" + ServiceAnnouncer::serviceType + ", port " +
                       std::to_string(a.port) + ")");
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
        // Another server of the site has the name: take the next free one ("... #2").
        char* next = avahi_alternative_service_name(a.name.c_str());
        a.name = next;
        avahi_free(next);
        avahi_entry_group_reset(group);
        publish(a, avahi_entry_group_get_client(group));
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
        logText(1, std::string("announcement failed: ") +
                       avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
}

void publish(Announcement& a, AvahiClient* client) {
    if (a.group == nullptr) {
        a.group = avahi_entry_group_new(client, groupChanged, &a);
        if (a.group == nullptr) {
            logText(1, std::string("cannot make an announcement: ") +
                           avahi_strerror(avahi_client_errno(client)));
            return;
        }
    }
    if (!avahi_entry_group_is_empty(a.group))
        return;
    std::string version = std::string("version=") + QVB_VERSION;
    const char* tls = a.secure ? "tls=yes" : "tls=no";
    int error = avahi_entry_group_add_service(
        a.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        a.name.c_str(), ServiceAnnouncer::serviceType, nullptr, nullptr,
        static_cast<uint16_t>(a.port), "txtvers=1", version.c_str(), tls, "status=/status.json",
        static_cast<char*>(nullptr));
    if (error == AVAHI_ERR_COLLISION) {
        char* next = avahi_alternative_service_name(a.name.c_str());
        a.name = next;
        avahi_free(next);
        publish(a, client);
        return;
    }
    if (error == AVAHI_OK)
        error = avahi_entry_group_commit(a.group);
    if (error != AVAHI_OK)
        logText(1, std::string("cannot announce the server: ") + avahi_strerror(error));
}

void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    auto& a = *static_cast<Announcement*>(context);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        publish(a, client);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes: the announcement is made again once it is settled.
        if (a.group != nullptr)
            avahi_entry_group_reset(a.group);
        break;
    case AVAHI_CLIENT_CONNECTING:
        logText(3, "avahi-daemon does not run; the server is announced once it does");
        break;
    case AVAHI_CLIENT_FAILURE:
        // With AVAHI_CLIENT_NO_FAIL this means the daemon went away: the group went with
        // it and is made again when the daemon is back.
        a.group = nullptr;
        logText(2, std::string("lost avahi-daemon: ") + avahi_strerror(avahi_client_errno(client)));
        break;
    }
}

} // namespace

void ServiceAnnouncer::start(int port, bool secure) {
    // Lives as long as the process, like the thread that uses it.
    auto* a = new Announcement;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        snprintf(host, sizeof host, "localhost");
    a->name = std::string("QVBserver on ") + host + " (port " + std::to_string(port) + ")";
    a->port = port;
    a->secure = secure;
    a->poll = avahi_threaded_poll_new();
    if (a->poll == nullptr) {
        logText(1, "cannot start the announcement thread");
        delete a;
        return;
    }
    int error = 0;
    // NO_FAIL: without avahi-daemon the client waits for it instead of failing.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(a->poll), AVAHI_CLIENT_NO_FAIL,
                                           clientChanged, a, &error);
    if (client == nullptr) {
        logText(2, std::string("no announcement: ") + avahi_strerror(error));
        avahi_threaded_poll_free(a->poll);
        delete a;
        return;
    }
    if (avahi_threaded_poll_start(a->poll) < 0)
        logText(1, "cannot start the announcement thread");
}
