/*
 * Models the disc in the drive as a list of tracks, and derives sessions, the end of the data and
 * the next writable address from that list whenever asked. The track list is therefore the one
 * thing to change when something is written. `fresh` builds a blank medium of a given type, while
 * `serialize` and `parse` turn the state into key=value text and back. The session lines in that
 * text are output only, so editing them has no effect.
 */
#include "MediumState.h"

#include "Util.h"

#include <algorithm>

namespace {
// Lead-out plus the next lead-in and pre-gap: the first session's lead-out is longer.
constexpr long long firstSessionGap = 11400;
constexpr long long laterSessionGap = 6900;
constexpr long long cdCapacity = 359849; // 80 minutes
constexpr long long dvdCapacity = 2295104;
// Sizes as the media report them: a double-layer DVD+R and DVD-R, a 4.7 GB DVD-RAM
// with its spare area, a single-layer BD (25 GB).
constexpr long long dvdPlusRDlCapacity = 4173824;
constexpr long long dvdMinusRDlCapacity = 4171712;
constexpr long long dvdRamCapacity = 2236704;
constexpr long long bdCapacity = 12219392;

// Values already on a multiple of 16 stay put: 16 gives 16, 17 gives 32. Expects n to be zero or
// more.
long long roundUp16(long long n) {
    return (n + 15) / 16 * 16;
}
} // namespace

// Groups neighbouring tracks with the same session number, so `tracks` must be kept in session
// order; a number that came back later would open a second entry.
std::vector<Session> MediumState::sessions() const {
    std::vector<Session> list;
    for (const Track& t : tracks) {
        if (list.empty() || list.back().number != t.session) {
            Session s;
            s.number = t.session;
            s.start = t.start;
            list.push_back(s);
        }
        // Each further track of the session overwrites the end, leaving that of its last track.
        list.back().end = t.start + t.length;
    }
    return list;
}

int MediumState::lastSession() const {
    return tracks.empty() ? 0 : tracks.back().session;
}

// Takes the maximum over all tracks, and gives 0 when there are none.
long long MediumState::dataEnd() const {
    long long end = 0;
    for (const Track& t : tracks)
        end = std::max(end, t.start + t.length);
    return end;
}

long long MediumState::lastSessionStart() const {
    std::vector<Session> list = sessions();
    return list.empty() ? 0 : list.back().start;
}

long long MediumState::nextWritable() const {
    if (tracks.empty())
        return 0;
    // `isDvd` is true for BDs as well, so they also continue at the next multiple of 16, without a
    // session gap.
    if (isDvd())
        return roundUp16(dataEnd());
    // A CD whose only session ends at 1000 continues at 1000 + 11400 = 12400; one whose second
    // session ends at 20000 continues at 26900.
    return dataEnd() + (lastSession() == 1 ? firstSessionGap : laterSessionGap);
}

// On a CD with tracks the figure includes the gap after the last session, not just the recorded
// data.
long long MediumState::usedBlocks() const {
    return status == "blank" ? 0 : nextWritable();
}

bool MediumState::knownType(const std::string& type) {
    static const char* const types[] = {"CD-R",    "CD-RW",  "CD-ROM",  "DVD-R",    "DVD-RW",
                                        "DVD+R",   "DVD+RW", "DVD-ROM", "DVD+R-DL", "DVD-R-DL",
                                        "DVD-RAM", "BD-R",   "BD-RE",   "BD-ROM"};
    for (const char* t : types)
        if (type == t)
            return true;
    return false;
}

// The type is not checked here: an unknown name that starts with neither DVD nor BD gets the CD
// capacity, so test it with `knownType` first.
MediumState MediumState::fresh(const std::string& type) {
    MediumState m;
    m.medium = type;
    m.status = "blank";
    m.erasable = type == "CD-RW" || type == "DVD-RW" || type == "DVD+RW" || type == "DVD-RAM" ||
                 type == "BD-RE";
    // The order matters: `isDvd` also matches BDs, double-layer discs and DVD-RAM, so their own
    // capacities have to be chosen before the general DVD one.
    m.capacity = m.isBd()             ? bdCapacity
                 : type == "DVD+R-DL" ? dvdPlusRDlCapacity
                 : type == "DVD-R-DL" ? dvdMinusRDlCapacity
                 : type == "DVD-RAM"  ? dvdRamCapacity
                 : m.isDvd()          ? dvdCapacity
                                      : cdCapacity;
    // ATIP manufacturer codes of two common dye makers.
    m.manufacturer = m.erasable ? 19 : 3;
    if (m.isRom())
        m.manufacturer = 0;
    return m;
}

std::string MediumState::serialize() const {
    std::string s = "# drive state; sessions and tracks count sectors, end is exclusive\n";
    auto add = [&s](const std::string& key, const std::string& value) {
        s += key + "=" + value + "\n";
    };
    add("tray", trayOpen ? "open" : "closed");
    add("medium", medium);
    add("status", status);
    add("erasable", erasable ? "1" : "0");
    add("capacity", std::to_string(capacity));
    add("manufacturer", std::to_string(manufacturer));
    add("formatted", formatted ? "1" : "0");
    std::vector<Session> list = sessions();
    add("sessions", std::to_string(list.size()));
    // Written from the derived list, so these lines agree with the tracks below them.
    for (const Session& ses : list)
        add("session." + std::to_string(ses.number),
            std::to_string(ses.start) + "," + std::to_string(ses.end));
    add("tracks", std::to_string(tracks.size()));
    for (size_t i = 0; i < tracks.size(); i++) {
        const Track& t = tracks[i];
        // The number in the key is the position in the list, counted from 1. A data track of 500
        // sectors in session 1 starting at 0 becomes "track.1=1,0,500,data".
        add("track." + std::to_string(i + 1),
            std::to_string(t.session) + "," + std::to_string(t.start) + "," +
                std::to_string(t.length) + "," + (t.audio ? "audio" : "data"));
    }
    for (const auto& [key, value] : cdText)
        add("cdtext." + key, value);
    add("fault", fault);
    add("faultcount", std::to_string(faultCount));
    return s;
}

// Starts from the defaults, so keys missing from the text do not keep old values. On failure the
// object holds whatever the lines before the bad one set; callers should not go on using it.
bool MediumState::parse(const std::string& text, std::string& problem) {
    *this = MediumState();
    for (const std::string& raw : split(text, '\n')) {
        std::string line = trimRight(raw);
        if (line.empty() || line[0] == '#')
            continue;
        // Splits at the first equals sign only, which lets a CD-TEXT title contain others.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            problem = line;
            return false;
        }
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        long long n = 0;
        // Tried for every value up front. A numeric key with a non-numeric value matches none of
        // the branches below and ends in the last one, which reports the line.
        bool numeric = parseNumber(value, n);
        if (key == "tray")
            trayOpen = value == "open";
        else if (key == "medium")
            medium = value;
        else if (key == "status")
            status = value;
        else if (key == "erasable" && numeric)
            erasable = n != 0;
        else if (key == "capacity" && numeric)
            capacity = n;
        else if (key == "manufacturer" && numeric)
            manufacturer = static_cast<int>(n);
        else if (key == "formatted" && numeric)
            formatted = n != 0;
        else if (key == "fault")
            fault = value;
        else if (key == "faultcount" && numeric)
            faultCount = static_cast<int>(n);
        else if (startsWith(key, "cdtext."))
            cdText[key.substr(7)] = value;
        else if (startsWith(key, "track.")) {
            // Fields are session, start, length and kind. Tracks are appended in the order of the
            // lines and the number in the key is ignored, so reordering lines reorders the disc.
            std::vector<std::string> f = split(value, ',');
            Track t;
            long long session = 0;
            if (f.size() != 4 || !parseNumber(f[0], session) || !parseNumber(f[1], t.start) ||
                !parseNumber(f[2], t.length)) {
                problem = line;
                return false;
            }
            t.session = static_cast<int>(session);
            // Any word other than "audio" makes a data track.
            t.audio = f[3] == "audio";
            tracks.push_back(t);
        } else if (key == "sessions" || key == "tracks" || startsWith(key, "session.")) {
            // Derived from the tracks; written for people reading the file.
        } else {
            // Unknown keys are errors rather than skipped, so a misspelt key does not silently
            // leave a default in place.
            problem = line;
            return false;
        }
    }
    return true;
}
