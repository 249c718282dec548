#pragma once

#include "foundation/String.h"
#include "protocol/BurnOptions.h"

#include <cstdio>
#include <ctime>
#include <mutex>

class InputStream;
class Session;
class Socket;
class Thread;

// One command line split into its command word and up to five decoded arguments.
struct CommandLine {
    static constexpr int maxArgs = 5;
    static constexpr int maxWord = 2047;
    char word[maxWord + 1] = {};
    char args[maxArgs][maxWord + 1] = {};
    int n = 0; // number of arguments given
    const char* arg(int i) const { return args[i]; }
};

// The command session with one client: greeting, command loop, replies.
// `DVDplusRW` and `ServerPro` specialise it; the recording procedures are
// member functions that live with their subsystems.
class Server {
public:
    using Handler = void (Server::*)(CommandLine& c);
    struct Command {
        const char* name;
        Handler handler;
    };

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

    // Replies. Final replies lower openCommands; nothing is sent when offline.
    void sendOK(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void sendError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void sendInfo(const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void sendInfo(const char* tag, String* text);
    void sendNumbered(int code, String* text, int logLevel);

    String* nextOutputLogName();
    void requireLogin() const;
    void requireSession() const;
    static void checkFileName(const char* name);
    // Decodes an argument in place by the rules of the protocol version in use.
    void decodeArgument(char* word) const;
    static String* encodeName(const char* name);

    // Number of command sessions that exist right now.
    static int activeSessions();
    // The command table, sorted by nothing; looked up ignoring letter case.
    static const Command* findCommand(const char* word);

    const String& getPeerName() const { return peerName; }
    const String& getUserId() const { return userId; }
    int getSessionNumber() const { return sessionNumber; }
    BurnOptions& getOptions() { return options; }

protected:
    void handshake();
    void readCommand();
    void execute();
    void sendFinal(const char* tag, const char* text);
    void writeLine(const char* tag, const char* text);
    void writeConnectionRecord();
    void saveLineStr();

    // Commands of the session and the client identity.
    void cmdOK(CommandLine& c);
    void cmdSystem(CommandLine& c);
    void cmdUser(CommandLine& c);
    void cmdSetProtocol(CommandLine& c);
    void cmdQuit(CommandLine& c);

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
    int outputLogCount = 0;
    bool offline = false;
    bool pendingLine = false;
    String peerName{"unknown"};
    String clientSystem{"unknown"};
    String clientSystemVersion{"unknown"};
    String clientUser{"unknown"};
    String clientUserExtra{"unknown"};
    String userId{"unknown"};
    String passwordHash{"unknown"};
    bool showCdrecord = false;
    bool showMkisofs = false;
    BurnOptions options;
    Session* session = nullptr;
    String* autoSessionPath = nullptr;
    FILE* projectFile = nullptr;
    bool finished = false;

private:
    static const Command commandTable[];

    // Guards writes to the socket: worker threads of parallel copies send lines
    // through the same session. Taken with no other lock of the session held.
    std::mutex outputLock;
};

// The local date and time as "20240105 08:03:09".
String* dateTimeText(time_t t);
