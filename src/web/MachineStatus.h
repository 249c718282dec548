#pragma once

#include <string>

class HTTPRequest;

// The status page's figures for programs: "/status.json" (one JSON object) and
// "/metrics" (the Prometheus text format, gauges and counters). Both read the same
// snapshot of the drives, their queues, the spool, the connections, the totals and
// the configuration error as the status page does.
class MachineStatus {
public:
    // True for the two paths (a query string is ignored).
    static bool handles(const std::string& uri);
    // The body for the path and its content type.
    static std::string body(const std::string& uri, std::string& contentType);

    static std::string json();
    static std::string metrics();
};

// The name of a history's job type word ("S" a data disc, "AD" audio on a DVD ...):
// "data", "audio", "image", "copy", with " DVD"; an unknown word as it is.
std::string jobKindName(const std::string& kind);
