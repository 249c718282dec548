/*
 * Finds the recording servers of a site and picks one for a job. Browsing with DNS-SD fills one
 * shared Browse record through Avahi callbacks while discoverServers runs the poll loop. For the
 * choice, each server's status is fetched over HTTP and reduced to a ServerLoad, whose free drives
 * less the jobs on their way there give the score. The claims file stays locked from before the
 * first status request until the pick is written, so that concurrent qvb processes count each
 * other's jobs.
 */
#include "ServerChoice.h"

#include "ClientError.h"
#include "Connection.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <net/if.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

// What browsing found: one address per announced service, the loopback one where the
// service is this machine's (so that local upload works), else IPv4 before IPv6.
struct Browse {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    int resolving = 0;
    bool allForNow = false;
    std::string failure;
    struct Found {
        std::string address;
        int rank = 0;
    };
    std::map<std::string, Found> services; // by service name
};

// The higher rank wins in resolved(): 3 for IPv4 on the loopback interface, 2 for other IPv4, 1
// for IPv6, which resolved() lowers to 0 when it is link-local.
int addressRank(const AvahiAddress* address, bool loopbackInterface) {
    if (address->proto == AVAHI_PROTO_INET)
        return loopbackInterface ? 3 : 2;
    return 1;
}

// Ends one lookup that browsed() began. A service seen on several interfaces or protocols comes
// here several times under one name, and the address with the best rank is kept.
void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
              AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
              const AvahiAddress* address, uint16_t port, AvahiStringList*,
              AvahiLookupResultFlags flags, void* context) {
    auto& b = *static_cast<Browse*>(context);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof text, address);
        bool local = (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0;
        char interfaceName[IF_NAMESIZE + 1] = {};
        // The flag says only that the service runs on this machine, which can be seen through
        // other interfaces too, so the interface name must be "lo" as well.
        bool loopback = local && if_indextoname(static_cast<unsigned>(interface), interfaceName) &&
                        strcmp(interfaceName, "lo") == 0;
        int rank = addressRank(address, loopback);
        std::string host =
            address->proto == AVAHI_PROTO_INET6 ? "[" + std::string(text) + "]" : std::string(text);
        if (address->proto == AVAHI_PROTO_INET6 && strncmp(text, "fe80:", 5) == 0)
            rank = 0; // link-local addresses need a zone that the connection does not take
        Browse::Found& found = b.services[name];
        // The check for an empty address lets a rank 0 address into a new entry, as 0 > 0 is
        // false. Equal ranks keep the address that came first.
        if (rank > found.rank || found.address.empty())
            found = {host + ":" + std::to_string(port), rank};
    }
    // A resolver left alive would go on reporting changes and call this again, lowering
    // `resolving` twice for one lookup. It is freed after a failed lookup too.
    avahi_service_resolver_free(resolver);
    b.resolving--;
}

// Starts a lookup for each new announcement, as browsing gives a name but no address. Only
// resolvers that were really created are counted, because resolved() takes just those off again.
void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
             AvahiLookupResultFlags, void* context) {
    auto& b = *static_cast<Browse*>(context);
    if (event == AVAHI_BROWSER_NEW) {
        if (avahi_service_resolver_new(b.client, interface, protocol, name, type, domain,
                                       AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
                                       resolved, &b) != nullptr)
            b.resolving++;
    } else if (event == AVAHI_BROWSER_ALL_FOR_NOW) {
        b.allForNow = true;
    } else if (event == AVAHI_BROWSER_FAILURE) {
        b.failure = avahi_strerror(avahi_client_errno(b.client));
    }
}

void clientState(AvahiClient* client, AvahiClientState state, void* context) {
    auto& b = *static_cast<Browse*>(context);
    // Avahi may call this from within avahi_client_new, before b.client is assigned, so the error
    // is read from the `client` argument.
    if (state == AVAHI_CLIENT_FAILURE)
        b.failure = avahi_strerror(avahi_client_errno(client));
}

// A drive's media list ("CD-R, CD-RW, DVD+R") holds `medium`.
bool writes(const std::string& media, const std::string& medium) {
    // Whole words are compared, so "CD-R" is not found in a list that holds just "CD-RW".
    std::stringstream list(media);
    std::string word;
    while (std::getline(list, word, ','))
        if (trim(word) == medium)
            return true;
    return false;
}

long long nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How long a pick counts as on its way: long enough for the picking qvb to connect, after
// which the server's own count of sessions without a drive shows it.
constexpr long long claimMillis = 5000;

// The picks of the last seconds, by server, from the claims file (opened and locked).
std::map<std::string, int> readClaims(int fd, std::vector<std::string>& keep) {
    std::map<std::string, int> claims;
    std::string text;
    char buffer[4096];
    ssize_t n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    std::stringstream lines(text);
    std::string line;
    long long now = nowMillis();
    while (std::getline(lines, line)) {
        std::stringstream fields(line);
        long long when = 0;
        std::string server;
        // Drops lines that do not parse, are older than 5000 ms or lie more than 5000 ms ahead, as
        // after the clock was set back. With now at 100000, a stamp of 95000 still counts and
        // 94999 does not.
        if (!(fields >> when >> server) || now - when > claimMillis || when > now + claimMillis)
            continue;
        claims[server]++;
        keep.push_back(line);
    }
    return claims;
}

} // namespace

std::vector<std::string> splitServerList(const std::string& list) {
    std::vector<std::string> servers;
    std::stringstream words(list);
    std::string word;
    while (std::getline(words, word, ','))
        if (!trim(word).empty())
            servers.push_back(trim(word));
    return servers;
}

std::vector<std::string> discoverServers(int timeoutMs) {
    Browse b;
    b.poll = avahi_simple_poll_new();
    if (b.poll == nullptr)
        throw ClientError("cannot browse for servers (DNS-SD)", exitConnection);
    int error = 0;
    b.client = avahi_client_new(avahi_simple_poll_get(b.poll), static_cast<AvahiClientFlags>(0),
                                clientState, &b, &error);
    if (b.client == nullptr) {
        avahi_simple_poll_free(b.poll);
        throw ClientError(std::string("cannot browse for servers: ") + avahi_strerror(error) +
                              " (is avahi-daemon running?)",
                          exitConnection);
    }
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(b.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_qvb._tcp",
                                  nullptr, static_cast<AvahiLookupFlags>(0), browsed, &b);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Ends early once Avahi has reported the end of its list, no lookup is open and at least one
    // service is known. With none found it waits until the deadline, so that a slow answer still
    // gets in.
    while (browser != nullptr && b.failure.empty() &&
           !(b.allForNow && b.resolving == 0 && !b.services.empty())) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        // One iteration waits at most 100 ms, so that the deadline holds.
        if (avahi_simple_poll_iterate(b.poll, static_cast<int>(std::min<long long>(left, 100))) !=
            0)
            break;
    }
    if (browser != nullptr)
        avahi_service_browser_free(browser);
    // Freeing the client also frees resolvers still running at the deadline. It must come before
    // the poll object, which the client uses.
    avahi_client_free(b.client);
    avahi_simple_poll_free(b.poll);
    if (!b.failure.empty())
        throw ClientError("browsing for servers failed: " + b.failure, exitConnection);
    std::vector<std::string> servers;
    for (const auto& [name, found] : b.services)
        if (!found.address.empty())
            servers.push_back(found.address);
    return servers;
}

nlohmann::json fetchStatus(const std::string& server, int defaultPort, int timeoutSeconds) {
    std::string host;
    int port = 0;
    splitServer(server, defaultPort, host, port);
    Connection web(host, port, timeoutSeconds);
    // The web side of the port answers a request that comes first.
    web.write("GET /status.json HTTP/1.0\r\nHost: " + host + "\r\n\r\n");
    const int timeout = timeoutSeconds * 1000;
    std::string line;
    if (!web.readLine(line, timeout) || line.rfind("HTTP/1.", 0) != 0)
        throw ClientError("the server at " + web.address() + " sent no status", exitConnection);
    if (line.find(" 200") == std::string::npos)
        throw ClientError("the server at " + web.address() + " has no status: " + line, exitServer);
    while (web.readLine(line, timeout) && !line.empty()) {
    }
    // The request is HTTP/1.0, so the body ends where the server closes the connection and no
    // length is needed.
    std::string body = web.readRest(timeout);
    // Parsed without exceptions: bad JSON gives a discarded value and so a ClientError, which
    // chooseServer catches to go on with the next server. Anything but an object is refused
    // because loadOf() calls value() on it.
    nlohmann::json status = nlohmann::json::parse(body, nullptr, false);
    if (status.is_discarded() || !status.is_object())
        throw ClientError("the server at " + web.address() + " sent garbage as its status",
                          exitConnection);
    return status;
}

ServerLoad loadOf(const nlohmann::json& status, const JobNeed& need) {
    ServerLoad load;
    int busy = 0;
    for (const auto& d : status.value("drives", nlohmann::json::array())) {
        if (!d.is_object())
            continue;
        std::string state = d.value("state", "");
        // Counted before the capability check, since the active sessions below are a figure for
        // the whole server, not for the capable drives.
        if (state != "free")
            busy++;
        std::string media = d.contains("media") && d["media"].is_string() ? d["media"] : "-";
        bool capable = !need.write           ? true
                       : need.medium.empty() ? media != "-" && !media.empty()
                                             : writes(media, need.medium);
        if (!capable)
            continue;
        int queued =
            d.contains("queued") && d["queued"].is_number_integer() ? d["queued"].get<int>() : 0;
        load.capable++;
        load.queued += queued;
        if (state == "free" && queued == 0)
            load.free++;
    }
    const nlohmann::json& c =
        status.contains("connections") ? status["connections"] : nlohmann::json::object();
    int active = c.is_object() && c.contains("active") && c["active"].is_number_integer()
                     ? c["active"].get<int>()
                     : 0;
    // 5 active sessions with 3 busy drives leave 2 pending; more busy drives than sessions give 0.
    load.pending = std::max(0, active - busy);
    return load;
}

std::string chooseServer(const std::vector<std::string>& servers, int defaultPort,
                         int timeoutSeconds, const JobNeed& need, const std::string& claimsFile) {
    // A single server is taken without asking for its status, and no claim is recorded.
    if (servers.size() == 1)
        return servers.front();
    // One qvb at a time reads the site and records its pick, so that jobs started at the
    // same moment see each other.
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(claimsFile).parent_path(), ignored);
    int fd = open(claimsFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Other qvb processes wait here until this one has recorded its pick. If the file could not be
    // opened, the choice goes on without claims.
    if (fd >= 0)
        flock(fd, LOCK_EX);
    std::vector<std::string> keep;
    std::map<std::string, int> claims;
    if (fd >= 0)
        claims = readClaims(fd, keep);

    std::string best, failures;
    long long bestScore = 0;
    int bestQueued = 0;
    bool anyAnswer = false;
    for (const std::string& server : servers) {
        ServerLoad load;
        try {
            load = loadOf(fetchStatus(server, defaultPort, std::min(timeoutSeconds, 5)), need);
            anyAnswer = true;
        } catch (const ClientError& e) {
            failures += std::string(failures.empty() ? "" : "; ") + e.what();
            continue;
        }
        if (!load.able())
            continue;
        // The larger figure, not the sum, since a job claimed moments ago may already be among the
        // pending sessions. With 2 pending and 1 claim it is 2, so 3 free drives score 1.
        int onTheWay = std::max(load.pending, claims.count(server) ? claims[server] : 0);
        long long score = static_cast<long long>(load.free) - onTheWay;
        // A score can be 0 or negative, so an empty `best` marks the first candidate. The strict
        // comparisons leave a full tie with the server listed earlier.
        if (best.empty() || score > bestScore || (score == bestScore && load.queued < bestQueued)) {
            best = server;
            bestScore = score;
            bestQueued = load.queued;
        }
    }
    if (fd >= 0) {
        if (!best.empty()) {
            keep.push_back(std::to_string(nowMillis()) + " " + best);
            std::string text;
            for (const std::string& line : keep)
                text += line + "\n";
            // Reading left the offset at the end of the old text; without the seek, the new lines
            // would start there, after a gap of zero bytes.
            if (ftruncate(fd, 0) == 0) {
                lseek(fd, 0, SEEK_SET);
                ssize_t written = write(fd, text.data(), text.size());
                (void)written;
            }
        }
        close(fd); // and the lock with it
    }
    if (!best.empty())
        return best;
    // Servers that answered but have no suitable drive lead to the exitServer error below instead.
    if (!anyAnswer)
        throw ClientError("no server answers: " + failures, exitConnection);
    throw ClientError("no server has a drive for this job" +
                          (need.medium.empty() ? std::string() : " (" + need.medium + ")"),
                      exitServer);
}
