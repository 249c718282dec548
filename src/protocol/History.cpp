/*
 * Appends plain text records below logDir and passes each finished job's line to one registered
 * listener. A job leaves a note for its drive under "running" when it starts. At its end
 * writeJobRecord removes the note and appends the final line to "sessions", while recordCutJobs
 * moves notes left by a stopped server there at the next start. Fields go through word() so that
 * the lines can be split at blanks again. Connections share the files, so a mutex guards each
 * group of them, and a file that cannot be opened never fails the job or the connection.
 */
#include "protocol/History.h"
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Log.h"
#include "foundation/Process.h"
#include "foundation/Thread.h"
#include "protocol/Server.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// Guards appends to the connection record file "connects".
std::mutex connectionRecordMutex;
// Guards lineStrCounter and the files below lineStr (counting and removing them).
// Taken with no other lock held.
std::mutex lineStrMutex;
// Not reset while the process runs, so together with the process id it gives each saved record its
// own name.
int lineStrCounter = 0;
// Guards the job record files (sessions, CDinfos) and the history hand-over; taken
// with no other lock held.
std::mutex jobRecordMutex;
// Guards historyListener; taken inside jobRecordMutex or alone.
std::mutex listenerMutex;
JobRecordListener historyListener = nullptr;

// One word of the history: the file is read back by words, so a blank or a control
// character inside a field (a user id decoded from "%20" or "%0A") must not split
// it or start a new line.
std::string word(const char* text) {
    // Null counts as the empty text. "my disc" becomes "my_disc".
    std::string w = text != nullptr ? text : "";
    // Without the unsigned cast, bytes above 127 could be negative where char is signed, and UTF-8
    // letters would turn into underscores.
    for (char& c : w)
        if (static_cast<unsigned char>(c) <= ' ' || c == 127)
            c = '_';
    return w;
}

// The mail program gets one line on its standard input.
void mailError(const std::string& address, const std::string& text) {
    Process mail(theConfig.getActiveValue("mailPath").cString());
    mail.addArg("-s");
    mail.addArg("CD-Writer-Error");
    mail.addArgString(new String(address.c_str()));
    mail.setOutputLog(nullptr);
    mail.start(nullptr, false);
    // At most 4000 bytes of the text are sent; the newline added here ends the single line.
    std::string line = text.substr(0, 4000) + "\n";
    if (!mail.writeAllToStdin(line))
        theLog.log(1, "writeJobRecord(): the mail program did not take the message");
    // The mail program sees the end of its input only now. Its output is then read to the end
    // before the result is asked for.
    mail.closeStdin();
    while (mail.nextLine(0) != nullptr) {
    }
    int result = mail.getResult();
    if (result != 0)
        theLog.log(
            1,
            emptyString.append("writeJobRecord(): result of the mail program = ")->append(result));
}

// The record of unknown lines helps to find out what a client expected; a client
// that sends nothing but garbage must not fill the disk with it.
constexpr int lineStrPerConnection = 5;
constexpr size_t lineStrTotal = 200;

// Removes the oldest records until fewer than lineStrTotal remain.
void makeRoomBelow(const std::string& dir) {
    std::vector<std::pair<struct timespec, std::string>> records;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* entry = readdir(d)) {
            // Other names, "." and ".." among them, are neither counted nor removed.
            if (strncmp(entry->d_name, "pid", 3) != 0)
                continue;
            std::string path = dir + "/" + entry->d_name;
            struct stat st;
            // lstat does not follow links, so a symbolic link is left out like a directory.
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                records.emplace_back(st.st_mtim, path);
        }
        closedir(d);
    }
    if (records.size() < lineStrTotal)
        return;
    // Oldest first; records with the same time are ordered by path, so the order is always
    // definite.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
        if (a.first.tv_sec != b.first.tv_sec)
            return a.first.tv_sec < b.first.tv_sec;
        if (a.first.tv_nsec != b.first.tv_nsec)
            return a.first.tv_nsec < b.first.tv_nsec;
        return a.second < b.second;
    });
    // Leaves room for the one file the caller is about to add: with 203 records, i runs from 0 to
    // 3, four go and 199 remain.
    for (size_t i = 0; i + lineStrTotal <= records.size(); i++)
        unlink(records[i].second.c_str());
}

std::string logDirectory() {
    return theConfig.getDirectory("logDir").cString();
}

// Creates every missing directory on the way to `path` with mode 0700; errors are ignored.
void makeParentDirectories(const std::string& path) {
    // The search starts behind the leading slash, and the last component is not created: "/a/b/c"
    // makes "/a" and "/a/b". A directory that exists already just makes mkdir fail.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
}

// Reads the seconds as a UTC time of day, so the local time zone adds nothing: 3725 gives
// "01:02:05". The caller owns the returned String.
String* durationText(time_t seconds) {
    struct tm t;
    gmtime_r(&seconds, &t);
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return new String(text);
}
} // namespace

// Local time as two words, date and time, of fixed width. tm_year counts from 1900 and tm_mon from
// 0, hence the additions. The caller owns the String.
String* dateTimeText(time_t t) {
    struct tm local;
    localtime_r(&t, &local);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return new String(text);
}

void Server::writeConnectionRecord() {
    std::string path = logDirectory() + "/connects";
    std::unique_ptr<String> start(dateTimeText(startTime));
    std::unique_ptr<String> duration(durationText(time(nullptr) - startTime));
    // The line is written in two parts; the lock keeps another connection's record from getting
    // between them.
    std::lock_guard<std::mutex> guard(connectionRecordMutex);
    FILE* f = fopen(path.c_str(), "a");
    if (f == nullptr)
        return;
    fprintf(f, "%s %-20s ", start->cString(), word(userId.cString()).c_str());
    fprintf(f, "%s %10u\n", duration->cString(), static_cast<unsigned>(bytesReceived));
    fclose(f);
}

void Server::saveLineStr() {
    if (lineStrSaved >= lineStrPerConnection)
        return;
    // Counted before the file is opened, so a failed save also uses up one of the connection's
    // five.
    lineStrSaved++;
    // Held from counting to writing; otherwise two connections could both find 199 records and
    // both add one.
    std::lock_guard<std::mutex> guard(lineStrMutex);
    int counter = lineStrCounter++;
    char name[64];
    snprintf(name, sizeof name, "/lineStr/pid%04d.%03d", static_cast<int>(getpid()), counter);
    std::string path = logDirectory() + name;
    makeParentDirectories(path);
    makeRoomBelow(logDirectory() + "/lineStr");
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        theLog.log(3, "saveLineStr(): cannot save lineStr");
        return;
    }
    // Writes the whole buffer, not just the text up to a terminating zero.
    if (fwrite(line, 1, sizeof line, f) != sizeof line)
        theLog.log(3, "saveLineStr(): n != sizeof lineStr");
    fclose(f);
}

void setJobRecordListener(JobRecordListener listener) {
    std::lock_guard<std::mutex> guard(listenerMutex);
    historyListener = listener;
}

void announceJobRecord(const char* line) {
    JobRecordListener listener;
    {
        // Only the pointer is read under the lock. The listener runs after its release, so it may
        // register another listener without a deadlock.
        std::lock_guard<std::mutex> guard(listenerMutex);
        listener = historyListener;
    }
    if (listener != nullptr)
        listener(line);
}

namespace {
// While a drive works for a job, the job's history line as a stop of the server would
// leave it; its record replaces it (Server::noteJobStarted, recordCutJobs).
std::string runningPath(int drive) {
    return logDirectory() + "/running/drive" + std::to_string(drive);
}

const char* const cutResult = "cut_by_a_server_stop";
} // namespace

void Server::noteJobStarted(HeldDrive& drive, const char* kind) {
    std::string path = runningPath(drive.index());
    makeParentDirectories(path);
    std::unique_ptr<String> date(dateTimeText(time(nullptr)));
    std::string projects;
    if (theConfig.getActiveBoolean("askForProjectInfo"))
        for (const String* text : {&options.projectFrom, &options.projectTo, &options.projectLabel,
                                   &options.projectContents})
            projects.append(1, ' ').append(word(text->cString()));
    // Has the same words in the same order as a line from writeJobRecord, with zeros for both
    // durations and the size, so that recordCutJobs can append it unchanged.
    std::string line = std::string(date->cString()) + " " + word(userId.cString()) +
                       " 00:00:00 00:00:00 0 " + word(kind) + " " + cutResult + projects + "\n";
    // Written beside itself and renamed: a stop in the middle leaves no half line.
    std::string part = path + ".part";
    FILE* f = fopen(part.c_str(), "w");
    if (f == nullptr)
        return;
    bool written = fputs(line.c_str(), f) >= 0;
    // fclose comes first in the condition so that it runs even after a failed write; buffered data
    // may fail to reach the disk only here.
    written = fclose(f) == 0 && written;
    if (!written || rename(part.c_str(), path.c_str()) != 0)
        unlink(part.c_str());
}

int recordCutJobs() {
    std::string dir = logDirectory() + "/running";
    std::vector<std::string> lines;
    for (int drive = 0; drive < maxWriters; drive++) {
        std::string path = runningPath(drive);
        std::string line;
        // Just a note ending in a newline counts as complete; an empty or cut one is dropped.
        if (readWholeFile(path.c_str(), line) && !line.empty() && line.back() == '\n')
            lines.push_back(line);
        // Removed whether it was taken or not, so the next start cannot record the same job twice.
        unlink(path.c_str());
        unlink((path + ".part").c_str());
    }
    if (lines.empty())
        return 0;
    std::lock_guard<std::mutex> guard(jobRecordMutex);
    FILE* f = fopen((logDirectory() + "/sessions").c_str(), "a");
    if (f == nullptr)
        return 0;
    for (const std::string& line : lines)
        fputs(line.c_str(), f);
    fclose(f);
    theLog.log(
        1,
        emptyString.append("jobs cut by a server stop: ")->append(static_cast<int>(lines.size())));
    return static_cast<int>(lines.size());
}

// Takes ownership of `result`, which is freed on return. Null is recorded as an empty outcome and
// sends no mail.
void Server::writeJobRecord(HeldDrive& drive, const char* kind, String* result) {
    std::unique_ptr<String> owned(result);
    // The job has ended, so a server stop from here on must not report it as cut.
    unlink(runningPath(drive.index()).c_str());
    WriterStatus& w = drive.status();
    MediumInfo& m = w.medium;
    std::string path = logDirectory() + "/sessions";
    std::string outcome = word(result != nullptr ? result->cString() : "");
    bool askForProjectInfo = theConfig.getActiveBoolean("askForProjectInfo");

    time_t now = time(nullptr);
    std::unique_ptr<String> date(dateTimeText(now));
    std::unique_ptr<String> waited(durationText(jobStartTime - sessionOpenTime));
    std::unique_ptr<String> took(durationText(now - static_cast<time_t>(w.startTime.load())));
    int current = m.blocksCurrent.load();
    int remaining = m.blocksRemaining.load();
    // Blocks used, in KB: with 1000 current, 400 remaining and 2048-byte sectors, 600 * 4 / 2 =
    // 1200. The size is 0 unless current exceeds remaining. Widening before the multiplication
    // keeps large media from overflowing an int.
    long long sizeKB = current > remaining ? static_cast<long long>(current - remaining) *
                                                 (m.sectorSize.load() / 512) / 2
                                           : 0;
    std::string projects;
    if (askForProjectInfo)
        for (const String* text : {&options.projectFrom, &options.projectTo, &options.projectLabel,
                                   &options.projectContents})
            projects.append(1, ' ').append(word(text->cString()));
    // Everything after the user word, the same in the file and in the status history.
    char middle[128];
    // Turns the KB into bytes: 1200 becomes 1228800.
    snprintf(middle, sizeof middle, "%s %s %llu ", waited->cString(), took->cString(),
             static_cast<unsigned long long>(sizeKB) * 1024ULL);
    std::string rest = std::string(middle) + word(kind) + " " + outcome + projects;

    // Held to the end of the method, so "sessions", the listener and "CDinfos" get the jobs in the
    // same order. The listener is called with this lock held and must not itself write a job
    // record.
    std::lock_guard<std::mutex> guard(jobRecordMutex);
    FILE* f = fopen(path.c_str(), "a");
    if (f != nullptr) {
        fprintf(f, "%s %-20s %s\n", date->cString(), word(userId.cString()).c_str(), rest.c_str());
        fclose(f);
    } else {
        theLog.log(1, emptyString.append("writeJobRecord(): cannot open ")->append(path.c_str()));
    }

    // Mail goes out only for a result other than "OK", in upper or lower case, and only when an
    // address is configured. Its date is `startTime`, the one the connection record uses, not the
    // job's start.
    if (result != nullptr && !result->equalsIgnoreCase("OK") && !theConfig.eMailOnError.isEmpty()) {
        std::unique_ptr<String> started(dateTimeText(startTime));
        mailError(theConfig.eMailOnError.cString(), std::string(started->cString()) + " " +
                                                        word(userId.cString()) + " " + word(kind) +
                                                        " " + outcome);
    }

    String client(emptyString.append(&clientUserExtra)->append("@")->append(&peerName));
    std::string user = word(client.cString());
    // Announced even when "sessions" could not be opened, so the listener still learns of the job.
    announceJobRecord((std::string(date->cString()) + " " + user + " " + rest).c_str());

    FILE* infos = fopen((logDirectory() + "/CDinfos").c_str(), "a");
    if (infos != nullptr) {
        // The two -1 and "unknown" are constant fillers that keep the later columns in their
        // places.
        fprintf(infos, "%-4d %4d %4d %14s %2s %6d %6d %6d %2d %s\n", m.manufacturerIndex.load(), -1,
                -1, "unknown", m.erasable.load() != 0 ? "RW" : "R", m.blocksTotal.load(), current,
                remaining, m.writeSpeed.load(), outcome.c_str());
        fclose(infos);
    }
}
