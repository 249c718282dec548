/*
 * Keeps the latest jobs in a ring, each as a finished HTML row and as a plain record, and builds
 * HTML for status and about pages from it, the configuration, the store and the drives' states. At
 * the start the history file is read first, then a listener is set for jobs recorded later; both
 * ways lead through addHistoryLine to addJob. One mutex guards the ring and the counters. The page
 * builders return a new heap String and leave the i18n marks in it unresolved.
 */
#include "web/Status.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Html.h"
#include "foundation/Immortal.h"
#include "foundation/Log.h"
#include "foundation/Words.h"
#include "protocol/History.h"
#include "protocol/Server.h"
#include "spool/Store.h"
#include "web/HTTPServer.h"
#include "web/MachineStatus.h"
#include "web/StatusServer.h"
#include "writers/WriterQueues.h"
#include "writers/WriterState.h"
#include "writers/WriterStatus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {
// The priority has this object built before the static objects that carry none, so that their
// constructors in other files can already use it.
__attribute__((init_priority(105))) Immortal<Status> statusHolder;
} // namespace
Status& theStatus = statusHolder.value;

namespace {

const char* const cellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
const char* const cellEnd = "</td>";
// The bare attribute value, for cells that also need an alignment and so cannot start with
// cellStart.
const char* const cellColour = "\"<i18n>colorTableCellBackground</i18n>\"";
const char* const headerRow = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n";
// Two nested tables: the outer one's background shows through the one pixel between the inner
// cells and so draws the grid lines. gridEnd has to close both.
const char* const gridStart =
    "<table bgcolor=\"<i18n>colorTableGrid</i18n>\" border=\"0\">"
    "<tr><td>\n<table border=\"0\" cellpadding=\"5\" cellspacing=\"1\">\n";
const char* const gridEnd = "</table>\n</td></tr></table>\n";

// Public home pages of the tools the about page names.
const char* const cdrecordHome = "https://codeberg.org/schilytools/schilytools";
const char* const dvdRwToolsHome = "http://fy.chalmers.se/~appro/linux/DVD+RW/";
const char* const mpg123Home = "https://www.mpg123.de/";
const char* const ogg123Home = "https://xiph.org/vorbis/";
const char* const soxHome = "https://sox.sourceforge.net/";
const char* const mkisofsHome = "https://codeberg.org/schilytools/schilytools";

// The content goes in as it is, since it may hold markup; text from users or tools must pass
// htmlEscape before it comes here.
std::string cell(const std::string& content) {
    return std::string(cellStart) + content + cellEnd;
}

std::string number(long long value) {
    return std::to_string(value);
}

// Gigabytes of a sum of megabytes, with two decimals: a few hundred MB are not "0".
std::string gigabytes(long long megabytes) {
    char text[32];
    // 300 MB give "0.29", where a whole-number division would give 0.
    snprintf(text, sizeof text, "%.2f", static_cast<double>(megabytes) / 1024.0);
    return text;
}

// The history's date word (four-digit year, month and day) as the page shows it,
// 2026-12-21; any other word as it is.
std::string shownDate(const std::string& word) {
    if (word.size() != 8 || word.find_first_not_of("0123456789") != std::string::npos)
        return word;
    // Only the length and the digits were checked, not the calendar: "20269999" comes out as
    // 2026-99-99.
    return word.substr(0, 4) + "-" + word.substr(4, 2) + "-" + word.substr(6, 2);
}

// A history word as text: "_" stands for a blank.
std::string blanksBack(const std::string& word) {
    std::string text = word;
    for (char& c : text)
        if (c == '_')
            c = ' ';
    return text;
}

// The size word: a decimal number at its start, as "%lld" reads it.
bool readSize(const std::string& word, long long& bytes) {
    const char* start = word.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    bytes = std::strtoll(start, &end, 10);
    // "12abc" is read as 12, "abc" fails because no digit was taken, and a number too large for
    // long long fails by errno.
    return end != start && errno == 0;
}

// The history feed of the job record: runs on the connection thread that recorded the job.
void takeJobRecord(const char* line) {
    // A line of fewer than six words is refused and logged here too, not just one whose size
    // cannot be read.
    if (!theStatus.addHistoryLine(line))
        theLog.log(3, emptyString.append("Status: history line without a size: ")->append(line));
}

// No pointer is kept here, so the String belongs to whoever receives it.
String* toHeap(const std::string& text) {
    return new String(text.c_str());
}

std::string stateText(int state, int writer, bool showUsers) {
    switch (state) {
    case writerIdle:
        return "<i18n>free</i18n>";
    case writerReserved: {
        std::string text = "<i18n>reserved</i18n>";
        if (showUsers) {
            // The owner may be empty; then the cell says no more than "reserved".
            String owner = Server::reservedBy(writer);
            if (!owner.isEmpty())
                text += std::string(" <i18n>by</i18n> ") + htmlEscape(owner.cString());
        }
        return text;
    }
    case writerBlanking:
        return "<i18n>blanking CD-RW</i18n> (cdrecord)";
    case writerMakingImage:
        return "<i18n>creating image</i18n> (mkisofs)";
    case writerWriting:
        return "<i18n>writing</i18n> (cdrecord)";
    case writerFixating:
        return "<i18n>fixating</i18n> (cdrecord)";
    case writerVerifying:
        return "<i18n>verifying</i18n>";
    case writerReading:
        return "<i18n>reading</i18n>";
    default:
        return "";
    }
}

std::string remainingTime(int expiry) {
    // Widened before the subtraction, so that it cannot overflow an int; an expiry already past
    // shows as 00:00:00.
    long long left = static_cast<long long>(expiry) - static_cast<long long>(time(nullptr));
    if (left < 0)
        left = 0;
    char text[48];
    // 3725 seconds give 01:02:05. The hours do not turn into days: 90000 seconds give 25:00:00.
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", left / 3600, left / 60 % 60, left % 60);
    return text;
}

// Gives one cell without its row. The version is escaped, while the link and the name are
// constants of this file.
std::string toolRow(const char* home, const char* name, const String& version) {
    return cell(std::string("<a href=\"") + home + "\">" + name + "</a> " +
                htmlEscape(version.cString()));
}

} // namespace

// The rows become null pointers, which is harmless because the count goes to zero under the same
// lock and readers stay within the count.
void Status::clear() {
    std::lock_guard<std::mutex> guard(lock);
    for (auto& row : history)
        row.reset();
    for (Job& job : jobs)
        job = Job();
    historyCount = historyStart = rowNumber = sessionsOK = earlierSessionsOK = 0;
    mbWritten = earlierMBWritten = 0;
}

// The file is read before the listener is set: a job arriving in between through the listener
// would be counted among the earlier sessions and could land between older rows.
void Status::startStatus() {
    recordCutJobs();
    std::string path = joinPath(theConfig.getActiveValue("logDir").cString(), "sessions");
    readHistory(path.c_str());
    setJobRecordListener(&takeJobRecord);
    if (theConfig.statusPortNo != 0) {
        auto* server = new StatusServer(theConfig.statusPortNo);
        // After a successful start no pointer is kept here; a server whose thread did not start is
        // deleted at once.
        if (server->start() != 0) {
            theLog.log(1, "StatusServer: cannot start the thread");
            delete server;
        }
    }
}

// Without the file the ring and the counters stay as they are. Lines that addHistoryLine refuses
// are skipped without a message.
void Status::readHistory(const char* path) {
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return;
    // Room for the newline and the final zero beside the longest line.
    char line[maxLineLength + 2];
    bool continued = false; // inside the rest of an overlong line
    while (fgets(line, sizeof line, f) != nullptr) {
        // fgets returns an overlong line in pieces, and a piece without a newline is not the end
        // of its line, except at the end of the file.
        bool complete = std::strchr(line, '\n') != nullptr || feof(f);
        // Only the first piece is taken as a record; the rest would otherwise be read as a job of
        // its own.
        if (!continued)
            addHistoryLine(line);
        continued = !complete;
    }
    fclose(f);
    // Locked only now: addJob takes the same mutex for each line, and a std::mutex locked twice by
    // one thread would hang.
    std::lock_guard<std::mutex> guard(lock);
    // All that was counted up to here becomes the earlier total, and this run counts from zero.
    // rowNumber is not reset, so new jobs continue the numbering of the file.
    earlierSessionsOK = sessionsOK;
    earlierMBWritten = mbWritten;
    sessionsOK = 0;
    mbWritten = 0;
}

// Words 0 to 2 are date, time and user, word 5 is the size in bytes, 6 the kind, 7 the result and
// 8 to 11 the project texts. Words 3 and 4 are not used. Six words are required because the size
// is the sixth.
bool Status::addHistoryLine(const char* line) {
    std::vector<std::string> w = splitWords(line);
    long long bytes = 0;
    if (w.size() < 6 || !readSize(w[5], bytes))
        return false;
    // Words missing at the end of a line become empty texts, so a short line with a size is still
    // accepted.
    auto word = [&w](size_t i) { return i < w.size() ? blanksBack(w[i]) : std::string(); };
    Job job;
    job.date = w[0];
    job.time = w[1];
    job.user = w[2];
    // Rounded down: 1500 bytes count as 1 KB, fewer than 1024 as 0.
    job.sizeKB = bytes / 1024;
    job.kind = word(6);
    job.result = word(7);
    for (int i = 0; i < 4; i++)
        job.texts[i] = word(8 + static_cast<size_t>(i));
    addJob(std::move(job));
    return true;
}

// Takes the size in KB, not in bytes like a history line, and sets no kind, so that column stays
// blank. The pointers must not be null, as strings are made from them.
void Status::addSession(const char* date, const char* time, const char* user, long long sizeKB,
                        const char* result, const char* text1, const char* text2, const char* text3,
                        const char* text4) {
    Job job;
    job.date = date;
    job.time = time;
    job.user = user;
    job.sizeKB = sizeKB;
    job.result = result;
    job.texts[0] = text1;
    job.texts[1] = text2;
    job.texts[2] = text3;
    job.texts[3] = text4;
    addJob(std::move(job));
}

// The cells are built before the lock to keep it short. A row is stored finished, so it keeps the
// settings that held when its job came in.
void Status::addJob(Job job) {
    // The configuration is read before the lock: its accessors may throw.
    bool showUsers = theConfig.getActiveBoolean("showUsers");
    bool projectInfo = theConfig.getActiveBoolean("askForProjectInfo");
    std::string who = showUsers ? htmlEscape(job.user.c_str()) : "<i18n>anonymous</i18n>";
    long long sizeKB = job.sizeKB;
    // 1024 KB still shows as "1024 KB", 1025 KB as "1 MB".
    std::string size = sizeKB <= 1024 ? number(sizeKB) + " KB" : number(sizeKB / 1024) + " MB";
    // Beside the fixed columns: the kind of the job, after its time.
    std::string kind = job.kind.empty() ? "&nbsp;" : htmlEscape(jobKindName(job.kind).c_str());
    std::string rest = cell(htmlEscape(shownDate(job.date).c_str())) +
                       cell(htmlEscape(job.time.c_str())) + cell(kind) +
                       "<td align=\"center\" bgcolor=" + cellColour + ">" + who + cellEnd +
                       "<td align=\"right\" bgcolor=" + cellColour + " nowrap=\"nowrap\">" + size +
                       cellEnd + cell(htmlEscape(job.result.c_str()));
    if (projectInfo)
        for (const std::string& text : job.texts)
            rest += cell(htmlEscape(text.c_str()));

    std::lock_guard<std::mutex> guard(lock);
    // "OK" anywhere in the result counts as a success. Megabytes are rounded down per job: 1500 KB
    // add 1, 900 KB add nothing.
    if (job.result.find("OK") != std::string::npos) {
        sessionsOK++;
        mbWritten += sizeKB / 1024;
    }
    rowNumber++;
    // The slot after the newest job. If historySize were 3, the fourth job would get (3 + 0) % 3 =
    // 0, the oldest one's slot, and historyStart would become 1; the fifth would get slot 1.
    int at = (historyCount + historyStart) % historySize;
    // The number is known only under the lock, so its cell is put in front here. The assignment
    // frees the row that was in the slot; history and jobs must use the same index.
    history[at] = std::make_unique<String>((cell(number(rowNumber)) + rest).c_str());
    job.number = rowNumber;
    jobs[at] = std::move(job);
    // Once the ring is full the count stays and the start moves on. The start is not wrapped here,
    // so each use of it needs the modulo.
    if (historyCount < historySize)
        historyCount++;
    else
        historyStart++;
}

// Newest first, as copies that the caller can use without the lock. The texts are unescaped and
// the user is included whatever showUsers says.
std::vector<Status::Job> Status::recentJobs(int count) {
    std::vector<Job> out;
    std::lock_guard<std::mutex> guard(lock);
    // With historySize 3, a start of 1 and a count of 3, the first index is (1 + 3 - 1) % 3 = 0,
    // where the fourth job went. A count of zero or less gives an empty list.
    for (int shown = 0; shown < count && shown < historyCount; shown++)
        out.push_back(jobs[(historyStart + historyCount - 1 - shown) % historySize]);
    return out;
}

String* Status::connectionsTable() {
    int maxConnections = theConfig.getActiveInt("maxOpenConnections");
    int maxSessions = theConfig.getActiveInt("maxOpenSessions");
    // Loaded once, so that the test and the call see the same pointer; without a store a "?" is
    // shown.
    Store* store = theStore.load();
    std::string open = store != nullptr ? number(store->getOpenSessions()) : "?";
    std::string text = "<tr>\n" + cell("<i18n>Connections</i18n>") +
                       cell(number(Server::activeSessions())) + cell(number(maxConnections)) +
                       "</tr><tr>\n" + cell("<i18n>Projects</i18n>") + cell(open) +
                       cell(number(maxSessions)) + "</tr>\n";
    return toHeap(text);
}

String* Status::sessionsTable() {
    bool projectInfo = theConfig.getActiveBoolean("askForProjectInfo");
    int length = theConfig.getActiveInt("historyLength");
    std::string text = std::string(headerRow) + "<th><i18n>No</i18n></th>" +
                       "<th><i18n>Date</i18n></th>" + "<th><i18n>Time</i18n></th>" +
                       "<th><i18n>Kind</i18n></th>" + "<th><i18n>User</i18n></th>" +
                       "<th><i18n>Size</i18n></th>" + "<th><i18n>Result</i18n></th>";
    if (projectInfo)
        text += "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>"
                "<th><i18n>Project</i18n></th><th><i18n>Contents</i18n></th>";
    text += "\n</tr>\n";
    // Held while the rows are copied, since addJob may free one of them to make room.
    std::lock_guard<std::mutex> guard(lock);
    for (int shown = 0; shown < length && shown < historyCount; shown++) {
        int at = (historyStart + historyCount - 1 - shown) % historySize;
        // The stored row holds only its cells; the row tags are added here.
        text += std::string("<tr>") + history[at]->cString() + "</tr>\n";
    }
    return toHeap(text);
}

// The first figure is this run's, the second includes the earlier sessions: 500 MB now and 1000 MB
// before show as 0.49 and 1.46. One lock for all keeps the figures consistent.
String* Status::statisticsTable() {
    std::lock_guard<std::mutex> guard(lock);
    std::string text = "<tr>" + cell("<i18n>Sessions</i18n>") + cell(number(sessionsOK)) +
                       cell(number(sessionsOK + earlierSessionsOK)) + "</tr>\n" + "<tr>" +
                       cell("<i18n>GB written</i18n>") + cell(gigabytes(mbWritten)) +
                       cell(gigabytes(earlierMBWritten + mbWritten)) + "</tr>\n";
    return toHeap(text);
}

// The values are given by position, so their order must match that of Totals.
Status::Totals Status::totals() {
    std::lock_guard<std::mutex> guard(lock);
    return {sessionsOK, earlierSessionsOK, mbWritten, earlierMBWritten};
}

String* Status::storeTable() {
    int perSession = theConfig.getActiveInt("maxMBytesPerSession");
    Store* store = theStore.load();
    std::string total = store != nullptr ? number(store->getSessionsTotal()) : "?";
    std::string size = store != nullptr ? number(store->getSizeInKBytes() / 1024) : "?";
    std::string max = store != nullptr ? number(store->getMaxSizeInKBytes() / 1024) : "?";
    std::string text = "<tr>" + cell(total + " <i18n>projects</i18n>") +
                       cell(number(perSession) + " <i18n>MB</i18n> <i18n>per project</i18n>") +
                       "</tr><tr>" + cell(size + " <i18n>MB</i18n>") +
                       cell(max + " <i18n>MB</i18n>") + "</tr>\n";
    return toHeap(text);
}

String* Status::writerStatusTable() {
    bool showUsers = theConfig.getActiveBoolean("showUsers");
    std::string text;
    int count = theConfig.writerCount;
    for (int i = 0; i < count && i < maxWriters; i++) {
        const WriterEntry& writer = theConfig.writers[i];
        const WriterStatus& status = writerStatus[i];
        // Read once, so that the state text, the last column and the waiting count of a row speak
        // of the same state.
        int state = status.state.load();
        std::string last;
        if (state == writerIdle)
            last = "&nbsp;";
        else if (state == writerReserved)
            last = remainingTime(status.reservationExpiry.load());
        else
            last = "&nbsp;" + number(status.percentDone.load()) + "%";
        // Beside the fixed cells: how many jobs wait for the drive. The job that holds
        // it keeps its place at the front of the queue until it lets it go.
        int waitingJobs = WriterQueues::queued(i) - (state != writerIdle ? 1 : 0);
        // A busy drive with three queued jobs shows 2. State and queue are read at different
        // moments, so the difference can fall to -1; that shows as blank, like 0.
        std::string waiting = waitingJobs > 0 ? number(waitingJobs) : "&nbsp;";
        text += "<tr>" + cell(number(i + 1)) + cell(htmlEscape(writer.name.cString())) +
                cell(htmlEscape(writer.media.cString())) + cellStart +
                stateText(state, i, showUsers) + cellEnd + cellStart + last + cellEnd +
                cell(waiting) + "</tr>";
    }
    // Without drives the table says why instead of staying empty.
    if (count == 0) {
        String errorText, errorHelp;
        int level = 0;
        // Asked only to choose the wording: an empty error text means that no drive was found, any
        // other that the configuration is at fault.
        theConfig.getError(errorText, errorHelp, level);
        text += std::string("<tr><td colspan=\"6\">") +
                (errorText.isEmpty() ? "<i18n>No drive was found.</i18n>"
                                     : "<i18n>No drive is known while the configuration has an "
                                       "error (see above).</i18n>") +
                "</td></tr>";
    }
    return toHeap(text);
}

// Gives an empty String when there is neither an error nor a missing store. A configuration error
// goes first and hides the message about the store.
String* Status::configErrorBox() {
    String errorText;
    String errorHelp;
    int level = 0;
    theConfig.getError(errorText, errorHelp, level);
    std::string text;
    if (!errorText.isEmpty()) {
        // The help is the server's own HTML; its first bracketed part is framed.
        std::string help = errorHelp.cString();
        size_t open = help.find('[');
        if (open != std::string::npos)
            help.replace(open, 1,
                         "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
        // Searched after the first replacement; the markup put in there holds no closing bracket,
        // so this finds the help's own. Later brackets stay as text.
        size_t close = help.find(']');
        if (close != std::string::npos)
            help.replace(close, 1, "\n</tr></td></table>\n");
        text = std::string("<h2>Server Configuration Error</h2>\n") + "<h3>" + errorText.cString() +
               "</h3>\n" + help + "\n" + "<h3>Reload this page to try again!</h3>\n";
    } else if (theStore.load() == nullptr) {
        text = "<h1>Problem: store == NULL</h1>\n<h2>Make sure you have glibc2/libc6 "
               "installed!</h2>\n";
    }
    return toHeap(text);
}

// Unlike the tables, this is a whole page with its own head and body.
String* Status::aboutPage() {
    std::string text =
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\n"
        "\t\"http://www.w3.org/TR/html4/loose.dtd\">\n"
        "<html>\n<head>\n<title>QVBserver - <i18n>About</i18n></title>\n</head>\n\n<body>\n";
    text += std::string("<table width=\"100%\">\n") +
            "<tr><td height=\"100\" valign=\"middle\">\n" + "<h2 align=\"center\">QVBserver Pro " +
            QVB_VERSION + "</h2>\n" + "<h3 align=\"center\">" + HTTPServer::author +
            " &mdash; <a href=\"" + HTTPServer::authorHome + "\">" + HTTPServer::authorHome +
            "</a></h3>\n" + "</td></tr>\n\n";
    text += "<tr><td align=\"center\">\n"
            "This product includes software developed by the OpenSSL Project\n"
            "for use in the OpenSSL Toolkit (<a "
            "href=\"https://www.openssl.org/\">https://www.openssl.org/</a>).<br>\n"
            "This product includes cryptographic software written by Eric Young\n"
            "(eay@cryptsoft.com).\n"
            "</td></tr>\n\n";
    text += std::string("<tr><td align=\"center\">\n\n") +
            "<table width=\"100%\"><tr><td valign=\"top\">\n\n" + gridStart + headerRow +
            "<th><i18n>Translation</i18n></th></tr>\n" + "<tr>" +
            cell("<i18n>Translator(s)</i18n>") + "</tr>\n" + gridEnd +
            "</td><td valign=\"top\">\n\n" + gridStart + headerRow +
            "<th><i18n>The local</i18n> QVBserver <i18n>uses</i18n>\n</th></tr>\n";
    const Config& c = theConfig;
    // With "dummy" in the cdrecord text the link leads to the project's home page instead of
    // cdrecord's.
    bool dummy = c.cdrecordText.indexOf("dummy") >= 0;
    std::string cdrecord = htmlEscape(c.cdrecordText.cString());
    text += "<tr>" +
            cell(std::string("<a href=\"") + (dummy ? HTTPServer::projectHome : cdrecordHome) +
                 "\">" + cdrecord + "</a>") +
            "</tr>\n";
    // This tool and the next three get a row only if their text is not empty; cdrecord and mkisofs
    // are listed in every case.
    if (!c.growisofsText.isEmpty())
        text += "<tr>" + toolRow(dvdRwToolsHome, "dvd+rw-tools", c.growisofsText) + "</tr>\n";
    if (!c.mpg123Text.isEmpty())
        text += "<tr>" + toolRow(mpg123Home, "mpg123", c.mpg123Text) + "</tr>\n";
    if (!c.ogg123Text.isEmpty())
        text += "<tr>" + toolRow(ogg123Home, "ogg123", c.ogg123Text) + "</tr>\n";
    if (!c.soxText.isEmpty())
        text += "<tr>" + toolRow(soxHome, "sox", c.soxText) + "</tr>\n";
    text += "<tr>" +
            cell(std::string("<a href=\"") + mkisofsHome + "\">" +
                 htmlEscape(c.mkisofsText.cString()) + "</a>") +
            "</tr>\n";
    // Closes, from the inside out, the second grid, the table that sets the two grids side by
    // side, and the page's outer table.
    text += std::string(gridEnd) + "</td></tr></table>\n\n</td></tr>\n</table>\n";
    text += "</body>\n</html>\n";
    return toHeap(text);
}
