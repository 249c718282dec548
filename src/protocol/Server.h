#pragma once

#include "foundation/String.h"
#include "protocol/BurnOptions.h"
#include "writers/QueueWaiter.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class InputStream;
class Process;
class Session;
class Socket;
class Queue;
class Thread;
class WriterTicket;
class MediumInfo;
class HeldDrive;
class CopyJob;

// One command line split into its command word and up to five decoded arguments.
struct CommandLine {
    static constexpr int maxArgs = 5;
    static constexpr int maxWord = 2047;
    char word[maxWord + 1] = {};
    char args[maxArgs][maxWord + 1] = {};
    int n = 0;                   // number of arguments given
    int numbers[maxArgs] = {};   // the numeric arguments, as the command table parsed them
    bool passwordHashed = false; // the password argument already holds its crypt hash
    const char* arg(int i) const { return args[i]; }
    int number(int i) const { return numbers[i]; }
    // The command word and up to five argument words of a line (further words are
    // ignored, each word is cut to maxWord bytes).
    void split(const char* line);
    // Replaces argument i, a password, by its crypt hash (protocol/Login.cpp).
    void hashPassword(int i);
};

// The command session with one client: greeting, command loop, replies.
// `DVDplusRW` and `ServerPro` specialise it. Every member function lives in the
// folder of the subsystem it belongs to (protocol/ the session itself, spool/ the
// spool commands, writers/ reservation and copies, recording/ the jobs) and is
// declared here, in the block that names its folder.
class Server : public QueueWaiter {
public:
    using Handler = void (Server::*)(CommandLine& c);
    // What a command needs before its body runs.
    enum class Needs { nothing, login, session };
    // One row of the command table: the command's rules, checked by the dispatcher in
    // this order before the body runs, so that a body holds only what the command does.
    // A row of name and body alone has no rules.
    struct Command {
        const char* name;
        Handler handler;
        // Bit n set: n arguments are allowed; 0: any number.
        unsigned argCounts = 0;
        // The error text for any other number of arguments and for a malformed number
        // ("%s" stands for the command word as given).
        const char* usage = nullptr;
        // One letter per argument: 'z' a size (decimal, not negative), 'o' octal,
        // 'd' decimal; CommandLine::number holds the value. Other letters: any text.
        const char* numbers = nullptr;
        Needs needs = Needs::nothing;
    };
    // The argCounts of a row that allows each of the given numbers of arguments.
    template <typename... Counts> static constexpr unsigned argCount(Counts... counts) {
        return ((1u << counts) | ...);
    }
    static constexpr const char* errorInCommand = "error in command";
    static constexpr const char* invalidArgument = "missing or invalid argument";

    explicit Server(Socket* socket);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    virtual ~Server();

    // Greeting, then commands until the session ends.
    void run();

    virtual String* addProtectionKey(String* text);
    virtual void checkMediumType(const char* type);
    virtual void sendCapabilities();
    virtual void sendWriterStatus() {}
    // The three steps of a file upload in pieces; ServerPro checks local uploads here.
    virtual void putFileContinue(InputStream* stream, int size);
    virtual void putFileEnd(int mode, int mtime);
    virtual void putFileStart(const char* name, const char* localPath);

    // Replies. Final replies lower openCommands; nothing is sent when offline.
    void sendOK(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void sendError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void sendInfo(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void sendInfo(const char* tag, String* text);
    // Several lines of one kind in one write, as the single lines would send them
    // (progress of many sectors at a time): `texts` holds them, each ended by "\n".
    void sendInfoLines(const char* tag, const std::string& texts);
    // A numbered line; `drive`, the drive the line is about, prefixes it with "W" and
    // the drive's index for a client of protocol 5 and above while the drive is busy.
    void sendNumbered(int code, String* text, int logLevel, const HeldDrive* drive = nullptr);

    String* nextOutputLogName();
    void requireLogin() const;
    void requireSession() const;
    static void checkFileName(const char* name);
    // Decodes an argument in place by the rules of the protocol version in use.
    void decodeArgument(char* word) const;
    static String* encodeName(const char* name);
    // A user id as one directory name below projectsDir or logDir: it can never
    // name a parent directory or a path of several components (see Projects.cpp).
    static String userPathComponent(const char* id);
    // The 710/711 checksum lines of a file or a directory tree ("linkFile ... md5").
    void sendChecksums(const char* path, const char* name);

    // Number of command sessions that exist right now.
    static int activeSessions();
    // Reloads the configuration (and rebuilds the server-wide state) at once when no
    // session exists, else when the last one ends.
    static void requestReload();
    // The command table, sorted by nothing; looked up ignoring letter case.
    static const Command* findCommand(const char* word);
    // Checks a row's rules against the command line and fills its numbers; throws the
    // first rule's error.
    void checkRules(const Command& command, CommandLine& c) const;

    const String& getPeerName() const { return peerName; }
    const String& getUserId() const { return userId; }
    int getSessionNumber() const { return sessionNumber; }
    BurnOptions& getOptions() { return options; }
    Session* getSession() const { return session; }

    // Waiting in a queue (QueueWaiter, Cancel.cpp): the session number is the ticket.
    int queueTicket() const override { return sessionNumber; }

    // --- writers/ and recording/ (jobs): reservation, waiting for a medium, parallel
    // copies, the drive operations, the medium check and the job procedures.
    class Worker;
    // Who reserved drive `writer`, for the status lines: "extra@peer", or empty.
    static String reservedBy(int writer);
    // Job type letters of a session whose first item is `firstTrack`: "S" a directory,
    // "A" a name ending in ".wav", otherwise "I".
    static String jobTypeLetters(const char* firstTrack);
    // cdrecord's blanking type for the text after "blank" (which starts with a blank).
    static const char* blankingMode(const char* argument);
    // Drive operations on the drive a job holds (recording/DriveOperations.cpp).
    void ejectMedium(HeldDrive& drive);
    // At the end of a job: opens the tray when ejectOnDone is set and a disc is in the
    // drive; what fails on the way is dropped.
    void ejectWhenDone(HeldDrive& drive);
    void loadMedium(HeldDrive& drive);
    int noDisc(HeldDrive& drive, int allowEject);
    void readATIP(HeldDrive& drive);
    virtual void readTOC(HeldDrive& drive);
    void readMultiSessionInfo(HeldDrive& drive);
    void readISOHeader(HeldDrive& drive);
    // Whether the inserted medium may be used; false after ejecting it.
    virtual bool isMediumOK(HeldDrive& drive);
    // For a job that writes (`drive.writes`): false, after the numbered lines saying
    // why, when the CD in the drive cannot take its data (pressed, closed, too small).
    bool isMediumWritable(HeldDrive& drive);
    // One line of the job history, "sessions", CDinfos and the mail on errors, for
    // the job on `drive`.
    void writeJobRecord(HeldDrive& drive, const char* kind, String* result);
    // Notes that the drive works for a job of `kind` now: a stop of the server before
    // the job's record is written leaves it in the history as cut short.
    void noteJobStarted(HeldDrive& drive, const char* kind);
    // Tracks of the current job, read once on the session thread: the copies on
    // worker threads use this list and never walk the session themselves.
    const std::vector<String>& jobTrackPaths() const { return jobTracks; }
    // --- end of the jobs block

    // --- recording/ (rec): images with mkisofs, writing with cdrecord, verification.
    // Adds the image options of the session to `mkisofs` (mkisofs, or growisofs for a
    // DVD) and starts it in the session's data directory; `drive` is the drive the
    // image is for (null: an image for the client).
    void startMkisofs(Process& mkisofs, HeldDrive* drive);
    // Files of 4 GiB and more (recording/LargeFiles.cpp): the first such file of the
    // session's data ("" when none), the image options that store it whole, and the
    // refusal of a job that cannot have it (a CD, or an image tool that cannot).
    String largeFileOfSession();
    void addLargeFileArgs(Process& mkisofs);
    void refuseLargeFiles();
    // The size run before writing on the fly, or the image file of the writer.
    void run_mkisofs(HeldDrive& drive);
    // The "createImage" download: the image sector by sector to the client.
    void createISOImage();
    // Writes the prepared session on the drive, with retries.
    void run_cdrecord(HeldDrive& drive);
    // One attempt of run_cdrecord.
    void run_cdrecord2(HeldDrive& drive);
    // Blanks the medium; `mode` is cdrecord's blanking type ("fast", "all", ...).
    virtual void run_cdrecordBlank(HeldDrive& drive, const char* mode);
    // Compares the written disc with its source; throws when they differ.
    void verify(HeldDrive& drive);
    // Reads the first two sectors of the writer's disc (wakes the drive after a reload).
    void readFirstSectors(HeldDrive& drive);
    // Waits (bounded) until the reloaded disc can be read; throws when it did not come back.
    void awaitVerifiableMedium(HeldDrive& drive);
    // --- end of the rec block

    // Lines from the client while a long command runs (Cancel.cpp): true when the
    // running job is to be cancelled. `drive` is the drive the waiting job holds
    // (null while it waits for its turn): the lines forwarded to it and the answers
    // to its medium check.
    bool filterCancel(HeldDrive* drive, bool inputReady);
    bool isCommandCancelled();
    // While a tool writes on the drive: whether the client asked to cancel. The
    // session thread reads a line from the connection when `inputReady` (a "cancel"
    // is consumed, a line for another drive is handed to it, any other line stays
    // pending); every thread looks at the line forwarded to its drive.
    bool writeCancelled(HeldDrive& drive, bool inputReady);
    // The descriptor the session thread watches for such a line while a tool writes;
    // -1 on other threads, offline, or while a line is pending already.
    int cancelWatchFd();
    // While a tool writes on the drive: waits up to `seconds` (no limit when negative)
    // for its output or for a line of the client, and tells which came (a "cancel"
    // among the client's lines).
    enum class ToolWait { output, cancelled, other, silent };
    ToolWait waitForToolOrCancel(HeldDrive& held, Process& p, int seconds);
    // The writing tool's next line (null at its end), the client watched meanwhile;
    // a "cancel" is answered as answerCancel does.
    const char* nextWriteLine(HeldDrive& held, Process& p, bool& toldTooLate);
    // A "cancel" told while a tool writes on the drive: once the drive is fixating the
    // client is told it is too late (`toldTooLate` set) and the disc is finished;
    // before, the tool is stopped and `writingCancelled` thrown.
    void answerCancel(HeldDrive& held, Process& p, bool& toldTooLate);
    static constexpr const char* writingCancelled = "writing cancelled: the disc is spoiled";

    // recording/: copies of a master, reading a disc, DVDs (MasterCopy.cpp,
    // CdrdaoCopy.cpp, Reading.cpp, Dvd.cpp).
    // "burnCopy": copies the master in a reader to the writer, `copies` times
    // (MasterCopy.cpp).
    void copyFromMaster();
    // One copy of the data CD in `sourceReader` with cdrecord, on the fly.
    void run_cdrecordCopy(HeldDrive& drive);
    // One copy of the CD in `sourceReader` with cdrdao; throws what failed.
    void run_cdrdaoCopy(HeldDrive& drive);
    // Opens the tray of the reader of a copy.
    void ejectSourceReader();
    // Reads the data disc in the writer: count 0 probes the first 32 sectors for the
    // image size (returned, in sectors), count above 0 appends that many sectors to
    // the session's current track.
    int run_readcd(HeldDrive& drive, int first, int count);
    // "readImage": the disc in a writer becomes the session's new image track.
    void readImageJob();
    // Writes the job to the DVD in the writer; nothing here, DVDplusRW does it.
    virtual void writeDVD(HeldDrive&) {}
    // Logs the command line, gives the tool the session's next output log and starts
    // it without a working directory (ToolRuns.cpp).
    void startLogged(Process& p, bool separateStderr);
    // Sends a tool's progress text to the client as a "HINT" line.
    std::function<void(const char*)> hintSink();

protected:
    void rankHint(int ahead) override;
    int cancelTest(int wakeFd) override;
    // Waits up to the time for a line from the client or for the event descriptor
    // (-1 none); true when the client sent something.
    bool inputOrEvent(int eventFd, int milliseconds);

    // --- writers/ and recording/ (jobs)
    // The answers a client may give while a job waits for a medium change these
    // options on the session thread while copies on worker threads read them.
    struct MediumRules {
        String medium;
        String acceptKey;
        bool rejectEmptyCD = false;
        bool rejectWithoutUserID = false;
        bool burnOffline = false;
    };
    MediumRules mediumRules();
    // The rules a medium is checked against are the same (offline mode aside).
    static bool sameRules(const MediumRules& a, const MediumRules& b);
    // Waits for the ticket's turn and grants it a drive; the drive as the job holds
    // it from now on (it lives in the ticket). Null only when `neededNoMore` said
    // while waiting that the job needs no drive any more.
    HeldDrive* reserveDevice(WriterTicket& ticket,
                             const std::function<bool()>& neededNoMore = nullptr);
    void prepareDevice(int drive);
    // Waits for a usable medium in the drive, with a reservation time of its own
    // (`reservationExpiry` renewed). With a copy job: false as soon as the job needs
    // no further copy (the others are made or it failed), so that the drive stops
    // waiting for a medium nobody will write.
    bool waitForMedium(HeldDrive& drive, CopyJob* job = nullptr);
    void sendReservationNotice(HeldDrive& drive);
    void burnCopies();
    // One drive's part of the copy job: reservation, its copies, release.
    void copyTask(CopyJob& job, WriterTicket& ticket);
    void blankMedium(const char* argument);
    void writeCopies(HeldDrive& drive, CopyJob& job);
    // One CD of writeCopies: the optional fast blank, the image and cdrecord.
    void writeCD(HeldDrive& drive, bool data);
    void cmdBurnSession(CommandLine& c);
    void cmdBlank(CommandLine& c);
    // Tracks of the running "burnSession", read once on the session thread before
    // any copy task starts and not changed while they run.
    std::vector<String> jobTracks;
    // Guards the options that MediumRules lists while a job runs; taken with no
    // other lock held.
    std::mutex optionsLock;
    // The session thread waits in the writer queues (the writer status lines go out).
    bool waitingForDrive = false;
    // --- end of the jobs block

    // recording/: "burnCopy" and "readImage", and the steps of a master copy.
    void cmdBurnCopy(CommandLine& c);
    void cmdReadImage(CommandLine& c);
    // Whether the reader holds a medium it can read; and waiting for one until the
    // reader's reservation expires or the client cancels.
    bool masterPresent();
    void waitForMaster(HeldDrive& writer, HeldDrive& reader);
    // Copy number `copy` (from 0) of the master to the writer, with its job record.
    void copyMasterOnce(HeldDrive& writer, HeldDrive& reader, int copy);

    void handshake();
    void readCommand();
    // Waits for the next command line within maxIdleSeconds; false when none came.
    bool waitForNextCommand();
    void execute();
    void sendFinal(const char* tag, const char* text);
    void writeLine(const char* tag, const char* text);
    // Writes the bytes to the client unless it has gone; under outputLock.
    void writeBytes(const std::string& bytes);
    void writeConnectionRecord();
    void saveLineStr();

    // Commands of the session and the client identity.
    void cmdOK(CommandLine& c);
    void cmdSystem(CommandLine& c);
    void cmdUser(CommandLine& c);
    void cmdSetProtocol(CommandLine& c);
    void cmdQuit(CommandLine& c);
    // Accounts (protocol/Login.cpp).
    void cmdLogin(CommandLine& c);
    void cmdChangePassword(CommandLine& c);
    void cmdNewAccount(CommandLine& c);

    // Option commands (Options.cpp).
    void cmdResetOptions(CommandLine& c);
    void cmdSetFlag(CommandLine& c);
    void cmdSetShowCdrecord(CommandLine& c);
    void cmdSetShowMkisofs(CommandLine& c);
    void cmdSetOverburn(CommandLine& c);
    void cmdSetVerify(CommandLine& c);
    void cmdSetCopies(CommandLine& c);
    void cmdSetSpeed(CommandLine& c);
    void cmdSetMedium(CommandLine& c);
    void cmdSetVolumeID(CommandLine& c);
    void cmdSetWriteProtection(CommandLine& c);
    void cmdSetAcceptKey(CommandLine& c);
    void cmdSetBootImage(CommandLine& c);
    void cmdSetWriter(CommandLine& c);
    void cmdSetWaitForEmptyCD(CommandLine& c);
    // "cancel" and the accept answers outside a waiting job: no reply at all.
    void cmdNoReply(CommandLine& c);

    // --- recording/ (rec)
    void cmdCreateImage(CommandLine& c);
    // "getImage": the session's last image track to the client in the frames of the
    // image download (recording/ImageDownload.cpp).
    void cmdGetImage(CommandLine& c);
    // One attempt of writing; `closeDisc` leaves "-multi" out.
    void run_cdrecord2(HeldDrive& drive, bool closeDisc);
    // The paths of the session's items in order (the data directory or the tracks).
    std::vector<String> sessionItemPaths();
    // Writes 701 frames (lines and their sector bytes) as one piece; false when the
    // connection took fewer bytes.
    bool sendImageFrames(const std::string& frames);
    // --- end of the rec block

    // Projects (Projects.cpp).
    void cmdListProjects(CommandLine& c);
    void cmdLoadProject(CommandLine& c);
    void cmdSaveProject(CommandLine& c);
    void cmdSetProjectInfo(CommandLine& c);
    void saveProject(const char* name);
    void loadProject(const char* name);
    void listProjects();
    // While a project is recorded: stores a project command instead of running it
    // (true, answered) or ends the recording for any other command but "list".
    bool recordProjectCommand(const char* word);
    void closeProjectFile();

    // Spool sessions and uploads (spool/SpoolCommands.cpp).
    void cmdNewSession(CommandLine& c);
    void cmdCloseSession(CommandLine& c);
    void cmdGetSessionInfo(CommandLine& c);
    void cmdListSessions(CommandLine& c);
    void cmdPutFile(CommandLine& c);
    void cmdPutFileStart(CommandLine& c);
    void cmdPutFileContinue(CommandLine& c);
    void cmdPutFileEnd(CommandLine& c);
    void cmdPutTrack(CommandLine& c);
    void cmdPutDummy(CommandLine& c);
    void cmdLinkFile(CommandLine& c);
    void cmdLinkTrack(CommandLine& c);
    void cmdMkdir(CommandLine& c);
    void cmdRemove(CommandLine& c);
    void cmdList(CommandLine& c);
    void cmdStat(CommandLine& c);
    // Owner of this connection's spool sessions: the user id, preceded by ":"
    // when the connection is not logged in with an account.
    String sessionOwner() const;
    // Closes and frees the open session, if any.
    void closeSession();

    Thread* ownerThread;
    int sessionNumber;
    time_t startTime;
    time_t sessionOpenTime = 0;
    time_t jobStartTime = 0;
    Socket* socket;
    InputStream* in;
    char line[1024] = {};
    int bytesReceived = 0;
    int openCommands = 0;
    std::atomic<int> outputLogCount{0}; // output logs are also named on worker threads
    std::atomic<bool> offline{false};
    bool pendingLine = false;
    String peerName{"unknown"};
    String clientSystem{"unknown"};
    String clientSystemVersion{"unknown"};
    String clientUser{"unknown"};
    String clientUserExtra{"unknown"};
    String userId{"unknown"};
    String passwordHash{"unknown"};
    // Logged in, or a command beyond the identity ones has been run (anonymous work):
    // from then on maxIdleSeconds holds instead of loginIdleSeconds.
    bool identified = false;
    bool showCdrecord = false;
    bool showMkisofs = false;
    BurnOptions options;
    Session* session = nullptr;
    String* autoSessionPath = nullptr;
    FILE* projectFile = nullptr;
    bool finished = false;
    // recording/: the reader of a copy job (-1 none); what a DVD job writes and
    // whether growisofs reloaded the tray belong to the drive (HeldDrive).
    int sourceReader = -1;
    // A reply could not be written because the client has gone: the command loop
    // ends after the running command. Set by any thread that writes a line.
    std::atomic<bool> peerGone{false};
    // Sessions that existed when this one was made, itself included. The greeting
    // compares this count with maxOpenConnections: counted later, sessions arriving
    // together would all see each other and more of them would be refused.
    int activeAtArrival = 0;
    // Unknown command lines this connection has saved below lineStr (History.cpp).
    int lineStrSaved = 0;

private:
    static const Command commandTable[];

    // Guards writes to the socket: worker threads of parallel copies send lines
    // through the same session. Taken with no other lock of the session held.
    std::mutex outputLock;
};

// The local date and time as "20240105 08:03:09".
String* dateTimeText(time_t t);
