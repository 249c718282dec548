#pragma once

#include "foundation/String.h"

#include <cstdint>
#include <memory>
#include <string>

class AudioToWAV;
class InputStream;
class QueueWaiter;
class Store;

// One session directory while a connection fills it: numbered items (data
// directories trackNNN, audio tracks trackNNN.wav, images trackNNN.iso and their
// ".inf" companions) and the info file that records files, tracks and size.
// Nothing is ever written, removed or followed outside the directory: names with
// a ".." component are refused by the command session, the directory and the data
// directory written into are real directories, and no path below them may pass
// through a symbolic link. The info file is marked open while the session object
// lives, and every upload is marked until it is complete (see SessionInfo), so
// that the spool can be put in order after a run that did not end them.
class Session {
public:
    // Creates the directory with an info file of zeros, or reads the info file of an
    // existing one; either way the file is then marked open and names the owner text
    // and session name the ID was made of. Made only by the store.
    Session(QueueWaiter* owner, Store* store, const char* id, const char* directory,
            const char* ownerText, const char* name);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Finishes a running conversion, closes the upload file, rewrites the info
    // file, unregisters at the store and, with `removeSessions`, removes the directory.
    ~Session();

    // Data files, in the current data directory (a new one when there is none).
    void putFileStart(const char* name);
    void putFileContinue(const char* data, int length);
    // Stream form: without an open file the bytes are skipped, so the connection stays in step.
    void putFileContinue(InputStream* in, int length);
    // A mode of 0 or more is applied with the time; -1 only closes.
    void putFileEnd(int mode, int mtime);
    void putFile(const char* name, InputStream* in, int length, int mode, int mtime);
    // A file of `length` bytes that begins with the placeholder text, zeros after it.
    void putDummy(const char* name, const char* text, long long length, int mode, int mtime);
    void makeDirectory(const char* name, int mtime);
    void linkFile(const char* target, const char* name);
    void removeFile(const char* name);

    // Starts the next item of the kind and returns its number ("inf" names the
    // companion of the current item instead).
    int newTrack(const char* kind, bool noConvert);
    // Appends length bytes of the stream to the current item, converted when a
    // converter runs.
    void putTrack(InputStream* in, int length);
    // A server-side file as the next item: linked when usable as it is, else converted.
    void linkTrack(const char* path, const char* kind);
    void closeAudioTrack();

    // The only ways bytes reach a session file; both enforce `maxMBytesPerSession`.
    // A file other than the upload file is taken for the current item, which stays
    // marked as being written until the next item starts (or `firstItem`).
    void copy(const char* data, int fd, int length);
    void copy2(InputStream* in, int fd, int remaining);

    // A file linked in place of an upload counts as if its bytes had been sent:
    // `requireRoomFor` refuses what the session cannot hold ("session to big"),
    // `countLinked` also takes its room in the spool, `uncountLinked` gives it back.
    void requireRoomFor(int64_t bytes) const;
    void countLinked(int64_t bytes);
    void uncountLinked(int64_t bytes);

    // The items in order, for the recording jobs: full paths (new heap Strings the
    // caller owns), null after the last.
    String* firstItem();
    String* nextItem();

    // Removes the current item with its bytes when it is the last track (a disc
    // read that failed); the next item takes its number.
    void discardLastTrack();

    // The figures as they are now, for a closed session.
    void writeInfoFile();

    // Info file functions on a directory path.
    static bool isSessionDir(const char* directory);
    static int readSessionSize(const char* directory);
    static void readSessionInfo(const char* directory, int& files, int& tracks, int& sizeKB);

    QueueWaiter* getOwner() const { return owner; }
    const String& getID() const { return id; }
    const String& getDirectory() const { return directory; }
    int getFiles() const { return files; }
    int getTracks() const { return tracks; }
    int64_t getSize() const { return size; }
    int getLinks() const { return links; }
    // Empty when there is no current item.
    const String& getCurrentItem() const { return currentItem; }
    int getCurrentItemNumber() const { return currentItemNumber; }

private:
    // Refuses an upload of `length` bytes that cannot fit even after eviction.
    void checkRoom(long long length);
    // checkRoom for `length` bytes that follow on `in`; a refusal skips them first.
    void checkRoomOrSkip(InputStream* in, int length);
    // copy2 over a connection that splices: the bytes go from the socket into the
    // pipe and from the pipe into the file, one store write per pipe load.
    void spliceCopy(InputStream* in, int fd, int remaining, int pipeIn, int pipeOut, int room);
    void ensureDataDirectory();
    void checkNoLink(const char* name);
    // Closes the upload file with the client's permission bits (-1: the server's).
    void closeUploadFile(int mode);
    // Marks the current item as written to when `fd` is not the upload file's.
    void markWriting(int fd);
    // The current item is complete: it loses the mark of an upload in progress.
    void finishItem();
    // The info file with the figures of now, marked open or not.
    bool writeInfo(bool open);
    String itemPath(const char* name) const;

    QueueWaiter* owner;
    Store* store;
    String id;
    String directory;
    // What the ID was made of, kept in the info file.
    std::string ownerText;
    std::string sessionName;
    int uploadFd = -1; // written with write(2) through the store, never through stdio
    String uploadPath{""};
    String currentItem{""};
    int currentItemNumber = 0;
    int files = 0;
    int tracks = 0;
    int64_t size = 0;
    int links = 0;
    // The current item was written to and carries the mark of an upload in progress.
    bool itemInProgress = false;
    std::unique_ptr<AudioToWAV> converter;
};
