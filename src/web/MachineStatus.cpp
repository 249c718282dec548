/*
 * Answers two machine-readable status requests, one as JSON and one as Prometheus text. body()
 * picks the format from the path, and either format first calls take(), which copies drive states,
 * spool figures, totals, history and the configuration error into a Snapshot, so the formatting
 * works on plain values. Names and job texts pass through validUtf8() before str() or label()
 * escapes them for the format at hand. A configuration item that cannot be read counts as 0 or
 * false and does not stop the reply.
 */
#include "web/MachineStatus.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "protocol/Server.h"
#include "spool/Store.h"
#include "web/Status.h"
#include "writers/WriterQueues.h"
#include "writers/WriterState.h"
#include "writers/WriterStatus.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace {

// The JSON shows these words while the metrics export the number itself, so a new writer state
// needs a case here and an entry in the help text of qvb_drive_state. Until then it shows as
// "unknown".
const char* stateName(int state) {
    switch (state) {
    case writerIdle:
        return "free";
    case writerReserved:
        return "reserved";
    case writerBlanking:
        return "blanking";
    case writerMakingImage:
        return "creating image";
    case writerWriting:
        return "writing";
    case writerFixating:
        return "fixating";
    case writerVerifying:
        return "verifying";
    case writerReading:
        return "reading";
    default:
        return "unknown";
    }
}

// One drive's values, copied out of the shared writer tables so that formatting no longer touches
// them.
struct Drive {
    // Counts from 1, unlike the index into theConfig.writers, so index 0 is drive 1.
    int number;
    std::string name;
    std::string media;
    std::vector<std::pair<std::string, int>> speeds; // medium type, write speed
    int state;
    int percent;
    int fifo;
    std::string owner;         // empty unless showUsers allows it
    long long reservationLeft; // seconds; -1 unless reserved
    int queued;
};

// One reading of everything the two formats show.
struct Snapshot {
    std::vector<Drive> drives;
    int connections = 0;
    int maxConnections = 0;
    // While this is false the four spool fields below keep their zeros, which mean "no store" and
    // not "empty". Both formats test it before they show them.
    bool storeReady = false;
    int sessions = 0;
    int openSessions = 0;
    long long sizeKB = 0;
    long long maxSizeKB = 0;
    int maxMBPerSession = 0;
    Status::Totals totals;
    // The rows the status page's history shows, newest first.
    std::vector<Status::Job> jobs;
    // Kept for json(), which hides the users of past jobs by it; take() has already applied the
    // same setting to the drive owners.
    bool showUsers = false;
    bool projectInfo = false;
    bool simulation = false; // the server runs the simulation paths of its tools
    std::string errorText;
    int errorLevel = 0;
};

// Exceptions are thrown as pointers here, so the handler has to delete what it catches. An
// unreadable item yields 0.
int intItem(const char* key) {
    try {
        return theConfig.getActiveInt(key);
    } catch (Exception* e) {
        delete e;
        return 0;
    }
}

// False on failure is the reserved choice for showUsers: if the setting cannot be read, no user
// names are shown.
bool boolItem(const char* key) {
    try {
        return theConfig.getActiveBoolean(key);
    } catch (Exception* e) {
        delete e;
        return false;
    }
}

// Reads the values one after another with no lock around the whole, so a drive's state and its
// percentage may stem from slightly different moments.
Snapshot take() {
    Snapshot s;
    bool showUsers = boolItem("showUsers");
    time_t now = time(nullptr);
    // The same index addresses the configuration entry, the status entry and the queue, hence the
    // second bound: writerCount alone does not limit it to maxWriters.
    for (int i = 0; i < theConfig.writerCount && i < maxWriters; i++) {
        const WriterEntry& writer = theConfig.writers[i];
        const WriterStatus& status = writerStatus[i];
        Drive d;
        d.number = i + 1;
        d.name = writer.name.cString();
        d.media = writer.media.cString();
        for (const char* medium : WriterEntry::writableMedia)
            if (writer.speedFor(medium) > 0)
                d.speeds.emplace_back(medium, writer.speedFor(medium));
        // Loaded once and then reused, so that the owner and reservation tests below agree with
        // the state that is reported, even if the drive moves on meanwhile.
        d.state = status.state.load();
        d.percent = status.percentDone.load();
        d.fifo = status.fifoPercent.load();
        if (showUsers && d.state != writerIdle)
            d.owner = Server::reservedBy(i).cString();
        d.reservationLeft = -1;
        if (d.state == writerReserved) {
            // The expiry is a point in time. With an expiry of 1000 and now at 970 this gives 30;
            // at 1005 it gives -5, which becomes 0, because -1 is kept for drives that are not
            // reserved.
            long long left = static_cast<long long>(status.reservationExpiry.load()) - now;
            d.reservationLeft = left < 0 ? 0 : left;
        }
        d.queued = WriterQueues::queued(i);
        s.drives.push_back(d);
    }
    s.connections = Server::activeSessions();
    s.maxConnections = intItem("maxOpenConnections");
    // The pointer is loaded once, so the null test and the calls below use the same store.
    Store* store = theStore.load();
    if (store != nullptr) {
        s.storeReady = true;
        s.sessions = store->getSessionsTotal();
        s.openSessions = store->getOpenSessions();
        s.sizeKB = store->getSizeInKBytes();
        s.maxSizeKB = store->getMaxSizeInKBytes();
    }
    s.maxMBPerSession = intItem("maxMBytesPerSession");
    s.totals = theStatus.totals();
    s.jobs = theStatus.recentJobs(intItem("historyLength"));
    s.showUsers = showUsers;
    s.projectInfo = boolItem("askForProjectInfo");
    s.simulation = boolItem("simulation");
    // getError fills both texts, but the help is dropped: neither format shows it.
    String text, help;
    theConfig.getError(text, help, s.errorLevel);
    s.errorText = text.cString();
    return s;
}

// Wraps the text in quotes and escapes it for JSON. It passes bytes from 0x80 up unchanged and so
// relies on str() having made them well-formed UTF-8.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // The loop variable is unsigned because, where char is signed, bytes from 0x80 up would be
    // negative and fall into the control character branch.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the bytes there are not one.
size_t utf8Length(const std::string& text, size_t i) {
    // Past the end this yields 0, which no range in follows() accepts, so a sequence cut off at
    // the end of the text is rejected without a bounds check of its own.
    auto byte = [&](size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    auto follows = [&](size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return byte(k) >= low && byte(k) <= high;
    };
    unsigned char c = byte(0);
    if (c < 0x80)
        return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF)
        return follows(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The first byte narrows the range of the second: after E0 it starts at A0, which excludes
        // overlong forms, and after ED it ends at 9F, which excludes surrogates. ED A0 80 would be
        // U+D800 and gives 0.
        unsigned char low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return follows(1, low, high) && follows(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // The same narrowing for four bytes: F0 needs at least 90, or the form is overlong, and F4
        // at most 8F, or the value passes U+10FFFF.
        unsigned char low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return follows(1, low, high) && follows(2) && follows(3) ? 4 : 0;
    }
    return 0;
}

// Keeps only well-formed UTF-8, so that the JSON text is valid whatever a name holds;
// every other byte becomes U+FFFD.
std::string validUtf8(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = utf8Length(text, i);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            // Skips a single byte, so reading resumes at the next possible start. E2 82 followed
            // by "A" gives two replacement characters and then the "A", which is not swallowed.
            out += "\xEF\xBF\xBD";
            i++;
        }
    }
    return out;
}

// The order matters: quoted() handles single bytes and would pass malformed ones on into the JSON.
std::string str(const std::string& text) {
    return quoted(validUtf8(text));
}

} // namespace

// The job type word of the history: S a data disc, A audio, I an image, C a copy of a
// master; a D after it: on a DVD.
std::string jobKindName(const std::string& kind) {
    // Splits off a trailing D or B as the disc type and looks up the rest: "AD" becomes "audio
    // DVD" and "SB" becomes "data BD". The length test keeps a lone "D" or "B" whole, so that it
    // counts as an unknown word.
    std::string base = kind;
    const char* disc = base.size() > 1 && base.back() == 'D'   ? " DVD"
                       : base.size() > 1 && base.back() == 'B' ? " BD"
                                                               : "";
    if (*disc != '\0')
        base.pop_back();
    const char* name = base == "S"   ? "data"
                       : base == "A" ? "audio"
                       : base == "I" ? "image"
                       : base == "C" ? "copy"
                                     : nullptr;
    // Returns the untouched parameter and not base, so an unknown word such as "XD" keeps its last
    // letter.
    if (name == nullptr)
        return kind;
    return std::string(name) + disc;
}

namespace {

// A Prometheus label value.
std::string label(const std::string& text) {
    // Escapes backslash, double quote and newline, the three characters the format requires it for
    // in label values. The surrounding quotes are the caller's part.
    std::string out;
    for (char c : validUtf8(text)) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// The two header lines of a metric. They must come once per name and before its samples, so call
// this ahead of the loop over the drives; the help text must not contain a line break.
void metric(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

} // namespace

bool MachineStatus::handles(const std::string& uri) {
    // Without a question mark find() gives npos, and substr() then returns the whole URI.
    std::string path = uri.substr(0, uri.find('?'));
    return path == "/status.json" || path == "/metrics";
}

// Any path other than /metrics gets the JSON, so ask handles() first.
std::string MachineStatus::body(const std::string& uri, std::string& contentType) {
    if (uri.substr(0, uri.find('?')) == "/metrics") {
        contentType = "text/plain; version=0.0.4; charset=utf-8";
        return metrics();
    }
    contentType = "application/json";
    return json();
}

std::string MachineStatus::json() {
    Snapshot s = take();
    std::string out = "{\"server\":" + str(std::string("QVBserver Pro ") + QVB_VERSION) +
                      ",\"time\":" + std::to_string(time(nullptr)) +
                      ",\"simulation\":" + (s.simulation ? "true" : "false") + ",\"drives\":[";
    for (size_t i = 0; i < s.drives.size(); i++) {
        const Drive& d = s.drives[i];
        // Numbers go in bare and texts through str(). The owner is null when it is hidden, when
        // the drive is idle and when no name is known, so a reader cannot tell these apart.
        out += std::string(i > 0 ? "," : "") + "{\"number\":" + std::to_string(d.number) +
               ",\"name\":" + str(d.name) + ",\"media\":" + str(d.media) +
               ",\"state\":" + str(stateName(d.state)) +
               ",\"percent\":" + std::to_string(d.percent) + ",\"fifo\":" + std::to_string(d.fifo) +
               ",\"owner\":" + (d.owner.empty() ? "null" : str(d.owner)) +
               ",\"reservation_seconds_left\":" +
               (d.reservationLeft < 0 ? "null" : std::to_string(d.reservationLeft)) +
               ",\"queued\":" + std::to_string(d.queued) + "}";
    }
    out += "],\"connections\":{\"active\":" + std::to_string(s.connections) +
           ",\"max\":" + std::to_string(s.maxConnections) + "}";
    if (s.storeReady)
        out += ",\"spool\":{\"sessions\":" + std::to_string(s.sessions) +
               ",\"open_sessions\":" + std::to_string(s.openSessions) +
               ",\"used_kb\":" + std::to_string(s.sizeKB) +
               ",\"max_kb\":" + std::to_string(s.maxSizeKB) +
               ",\"max_mb_per_session\":" + std::to_string(s.maxMBPerSession) + "}";
    else
        out += ",\"spool\":null";
    // The "_all" figures add the totals of earlier runs: 5 now and 120 earlier give 5 and 125.
    out +=
        ",\"totals\":{\"sessions_ok\":" + std::to_string(s.totals.sessionsOK) +
        ",\"sessions_ok_all\":" + std::to_string(s.totals.sessionsOK + s.totals.earlierSessionsOK) +
        ",\"mb_written\":" + std::to_string(s.totals.mbWritten) +
        ",\"mb_written_all\":" + std::to_string(s.totals.mbWritten + s.totals.earlierMBWritten) +
        "}";
    out += ",\"recent_jobs\":[";
    for (size_t i = 0; i < s.jobs.size(); i++) {
        const Status::Job& j = s.jobs[i];
        // A job counts as ok when its result contains "OK" at any place. A hidden user is null,
        // whereas an empty but visible one is an empty string.
        out += std::string(i > 0 ? "," : "") + "{\"number\":" + std::to_string(j.number) +
               ",\"date\":" + str(j.date) + ",\"time\":" + str(j.time) +
               ",\"user\":" + (s.showUsers ? str(j.user) : "null") +
               ",\"kind\":" + (j.kind.empty() ? "null" : str(jobKindName(j.kind))) +
               ",\"size_kb\":" + std::to_string(j.sizeKB) + ",\"result\":" + str(j.result) +
               ",\"ok\":" + (j.result.find("OK") != std::string::npos ? "true" : "false");
        if (s.projectInfo)
            out += ",\"project\":{\"from\":" + str(j.texts[0]) + ",\"to\":" + str(j.texts[1]) +
                   ",\"label\":" + str(j.texts[2]) + ",\"contents\":" + str(j.texts[3]) + "}";
        out += "}";
    }
    out += "]";
    out += ",\"config_error\":" +
           (s.errorText.empty() ? std::string("null")
                                : "{\"text\":" + str(s.errorText) +
                                      ",\"level\":" + std::to_string(s.errorLevel) + "}") +
           "}\n";
    return out;
}

std::string MachineStatus::metrics() {
    Snapshot s = take();
    std::string out;
    metric(out, "qvb_config_error", "gauge",
           "1 while the server is in its configuration error state");
    // Only levels from 100 up count here, so a mere warning leaves this at 0 although the JSON
    // already reports its text under config_error.
    out += std::string("qvb_config_error ") + (s.errorLevel >= 100 ? "1" : "0") + "\n";
    // A site's servers are told apart by their scrape target (the "instance" label);
    // what each drive is stands in its info series, once per drive.
    metric(out, "qvb_server_info", "gauge", "the server's version; always 1");
    out += std::string("qvb_server_info{version=\"") + label(QVB_VERSION) + "\"} 1\n";
    metric(out, "qvb_drive_info", "gauge", "the drive's name and the media it writes; always 1");
    for (const Drive& d : s.drives)
        out += "qvb_drive_info{drive=\"" + std::to_string(d.number) + "\",name=\"" + label(d.name) +
               "\",media=\"" + label(d.media) + "\"} 1\n";
    metric(out, "qvb_drive_state", "gauge",
           "what the drive does: 0 free, 1 reserved, 2 blanking, 3 creating image, 4 writing, "
           "5 fixating, 6 verifying, 7 reading");
    // Writes one sample per drive under the given name. The value is generic because the callbacks
    // return int or long long.
    auto each = [&](const char* name, auto value) {
        for (const Drive& d : s.drives)
            out += std::string(name) + "{drive=\"" + std::to_string(d.number) + "\",name=\"" +
                   label(d.name) + "\"} " + std::to_string(value(d)) + "\n";
    };
    each("qvb_drive_state", [](const Drive& d) { return d.state; });
    metric(out, "qvb_drive_write_speed", "gauge",
           "the speed a drive writes a medium type at (only the types it writes)");
    for (const Drive& d : s.drives)
        for (const auto& [medium, speed] : d.speeds)
            out += "qvb_drive_write_speed{drive=\"" + std::to_string(d.number) + "\",name=\"" +
                   label(d.name) + "\",medium=\"" + medium + "\"} " + std::to_string(speed) + "\n";
    metric(out, "qvb_drive_percent_done", "gauge", "progress of the drive's current step");
    each("qvb_drive_percent_done", [](const Drive& d) { return d.percent; });
    metric(out, "qvb_drive_fifo_percent", "gauge", "buffer fill reported by the writing tool");
    each("qvb_drive_fifo_percent", [](const Drive& d) { return d.fifo; });
    metric(out, "qvb_drive_reservation_seconds_left", "gauge",
           "seconds until the reservation of a reserved drive expires (0 otherwise)");
    // A gauge cannot hold null, so the -1 of an unreserved drive becomes 0; qvb_drive_state tells
    // it from a reservation that has just run out.
    each("qvb_drive_reservation_seconds_left",
         [](const Drive& d) { return d.reservationLeft < 0 ? 0LL : d.reservationLeft; });
    metric(out, "qvb_drive_queue_length", "gauge",
           "jobs in the drive's queue, the running one included");
    each("qvb_drive_queue_length", [](const Drive& d) { return d.queued; });
    metric(out, "qvb_connections", "gauge", "client sessions connected");
    out += "qvb_connections " + std::to_string(s.connections) + "\n";
    metric(out, "qvb_connections_max", "gauge", "client sessions allowed at once");
    out += "qvb_connections_max " + std::to_string(s.maxConnections) + "\n";
    // Without a store these series are left out altogether, as zeros would look like an empty
    // spool.
    if (s.storeReady) {
        metric(out, "qvb_spool_sessions", "gauge", "sessions in the spool");
        out += "qvb_spool_sessions " + std::to_string(s.sessions) + "\n";
        metric(out, "qvb_spool_open_sessions", "gauge", "sessions open right now");
        out += "qvb_spool_open_sessions " + std::to_string(s.openSessions) + "\n";
        metric(out, "qvb_spool_used_bytes", "gauge", "bytes the spool's sessions take");
        // The store counts in KB while the metric is named in bytes: 3 KB are exported as 3072.
        out += "qvb_spool_used_bytes " + std::to_string(s.sizeKB * 1024) + "\n";
        metric(out, "qvb_spool_max_bytes", "gauge", "bytes the spool may take");
        out += "qvb_spool_max_bytes " + std::to_string(s.maxSizeKB * 1024) + "\n";
    }
    metric(out, "qvb_recordings_total", "counter",
           "recordings that succeeded since the server started");
    // Uses the figure since the start, without the earlier runs. It falls back to 0 on a restart,
    // which Prometheus expects of a counter and allows for in its rates.
    out += "qvb_recordings_total " + std::to_string(s.totals.sessionsOK) + "\n";
    metric(out, "qvb_written_bytes_total", "counter", "bytes recorded since the server started");
    out += "qvb_written_bytes_total " + std::to_string(s.totals.mbWritten * 1024 * 1024) + "\n";
    return out;
}
