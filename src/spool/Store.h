#pragma once

#include "config/WriterEntry.h"
#include "foundation/String.h"
#include "writers/Queue.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QueueWaiter;
class Session;

// The spool directory: session directories with their info files, the table of
// the sessions open right now, the queue of connections waiting for one of the
// `maxOpenSessions` slots, and the space that all sessions together may take.
// Every byte of uploaded data passes through `write`, which also holds uploads
// back while a recorder's buffer is not full. Building a store puts the spool in
// order after a run that ended without closing its sessions: anonymous sessions
// go, and info files of sessions left open are rebuilt from their directories.
class Store {
public:
    static constexpr int maxIdLength = 64;
    // A name whose ID is that of a session made with another owner or name.
    static constexpr const char* nameCollision =
        "The session name collides with that of another session.";

    // Built from the active configuration; throws when the spool cannot be used.
    Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Leaves the disk alone.
    ~Store();

    // Owner and name joined by "-", each with "/" and "-" replaced by "_", the
    // owner cut to 63 and the whole to 64 characters. A new heap String.
    static String* sessionID(const char* owner, const char* name);
    // True when `name` is the form "listSessions" shows: the ID is the owner's
    // prefix followed by the name itself.
    static bool isListedName(const char* owner, const char* name);

    // Opens (isNew: creates afresh) the session of owner and name for the
    // connection, waiting while all slots are taken. The caller owns the result.
    // A session directory of the same ID made with another owner or name is refused
    // with `nameCollision`, never replaced; it is opened (not created afresh) by
    // its own owner under the name "listSessions" shows for it.
    Session* createSession(QueueWaiter* connection, const char* owner, const char* name,
                           bool isNew);
    // Removes a session directory with everything in it; refused while it is open.
    void removeSession(const char* id);
    // Called by the Session destructor only.
    void unregister(Session* session);
    // The owner's session names (heap arrays the caller frees with delete[]).
    int listSessions(const char* owner, char** names, int maxCount);
    // As recorded in the info file; all 0 when there is no such session (also when
    // the ID's session was made with another owner or name).
    void getSessionInfo(const char* owner, const char* name, int& files, int& tracks, int& sizeKB);
    // Writes the whole buffer to a file in the spool, keeping space within limits.
    void write(int fd, const char* data, int length);
    // Bytes a session holds without writing them (a linked file) count against the
    // spool's limit as written ones do: the oldest sessions make room, or "out of disk
    // space" when none can go.
    void charge(int64_t bytes);
    // Bytes a session wrote and removed again no longer count against the spool.
    void giveBack(int64_t bytes);
    // The same for `length` bytes that wait in the pipe `pipeFd`: they are counted
    // and checked as one write, then moved into the file by splice(2).
    void writeFromPipe(int fd, int pipeFd, int length);
    // Before an upload of `length` bytes: throws "out of disk space" when it cannot fit
    // even with every closed session evicted, so that nothing is evicted for an upload
    // that would fail all the same.
    void checkRoomFor(long long length);

    // Removes a path recursively. Symbolic links are removed, never followed;
    // errors are ignored. With `waitForWriters` each entry first waits for the
    // recorders' buffers (used with the store lock held).
    static void removeTree(const char* path, bool waitForWriters);
    // Waits, looking ten times a second, while a writer records with a buffer below 100 %.
    static void waitWhileWriting();
    // The names in a directory (without "." and ".."), opened without following a
    // link at its last component; false when it cannot be opened so.
    static bool listDirectory(const char* path, std::vector<std::string>& names);

    const String& getSpoolDir() const { return spoolDir; }
    int getSessionsTotal() const { return sessionsTotal.load(); }
    int getSizeInKBytes() const { return sizeInKBytes.load(); }
    int getMaxSizeInKBytes() const { return maxSizeInKBytes.load(); }
    int getOpenSessions() const { return openSessions.load(); }
    int getBlockSize() const { return blockSize; }

private:
    Session* createSession3(QueueWaiter* connection, const String& id, const char* owner,
                            const char* name, bool isNew);
    // The steps below run with the lock held.
    void removeSessionLocked(const String& id);
    // Removes a spool entry recursively, logged as a session removal.
    void removePath(const String& path);
    // Evicts sessions until space and quota allow a write of `length` bytes; true
    // when it evicted any.
    bool freeSpace(int length);
    // What every write does before its bytes move: the wait for the recorders, the
    // quota count in whole KB and the free-space check.
    void beginWrite(int length);
    // Writes all bytes with write(2), handling failures as writeFailed does.
    void writeLocked(int fd, const char* data, int length);
    // A failed write of which `left` bytes remain: returns to try again (EINTR, ENOSPC
    // after making room), throws the message of any other failure.
    void writeFailed(int error, int left);
    void queryFreeBlocks();
    void forceQuery() { blocksSinceQuery = LLONG_MAX / 2; }
    // Removes the least recently used closed session; "out of disk space" when there is none.
    void evictOldestSession();
    // The recorded size in KB of all sessions eviction could remove (lock held).
    long long evictableKBytes();
    long long imageReserveBlocks() const;
    long long blocksFor(long long bytes) const;
    bool isOpen(const char* id) const;
    String pathOf(const char* id) const;
    // The image file that jobs on writer i use.
    String imageFileOf(int writer) const;

    // Guards every field below and serialises all writes into the spool.
    // Not recursive. The wait queue's lock may be taken while it is held, never the
    // other way round.
    std::mutex lock;
    String spoolDir;
    int maxOpenSessions;
    // Atomic because the status page reads them without the lock.
    std::atomic<int> openSessions{0};
    std::atomic<int> sessionsTotal{0};
    std::unique_ptr<Session*[]> sessionTable; // maxOpenSessions entries, null when free
    Queue waitQueue; // has its own lock; waiting for a slot happens without the store lock
    int blockSize = 0;
    long long reservedBlocks = 0;
    // The free-space figures of the last statfs and the blocks written since.
    static constexpr long long refreshBytes = 8 * 1048576;
    bool freeBlocksKnown = false;
    long long freeBlocks = 0;
    long long reservedNow = 0;
    long long blocksSinceQuery = LLONG_MAX / 2;
    std::atomic<int> maxSizeInKBytes{0};
    std::atomic<int> sizeInKBytes{0};
    bool imageFileOnSpoolDevice[maxWriters] = {};
};

// The one store, rebuilt by the server-wide initialisation; null when it could not be built.
extern std::atomic<Store*> theStore;
