#pragma once

#include <memory>
#include <thread>
#include <vector>

class Exception;
class Session;

// Appends the pieces of a track that is being read from a disc, on a thread of its
// own, so that the caller goes on taking the next piece from the reading tool while
// the file system takes this one. Pieces pass to the thread and back through two
// pipes, in order; the caller waits for finished ones by polling `doneFd`.
class TrackWriter {
public:
    static constexpr int pieceCount = 4;
    static constexpr int pieceBytes = 1 << 20;

    // Starts the thread, which appends to `fd` through the session (its limits and the
    // store's accounting apply as to any write).
    TrackWriter(Session* session, int fd);
    TrackWriter(const TrackWriter&) = delete;
    TrackWriter& operator=(const TrackWriter&) = delete;
    // Lets the thread finish the pieces handed over and waits for it.
    ~TrackWriter();

    unsigned char* piece(int index) { return pieces[static_cast<size_t>(index)].get(); }
    // Hands piece `index` with its first `bytes` bytes to the thread.
    void put(int index, int bytes);
    // Readable when a piece has been written.
    int doneFd() const { return done[0]; }
    // Adds the pieces written since the last call to `written`, in the order they were
    // handed over. Returns the failure of the writing (the session full, the disk) that
    // stopped it after those, for the caller to throw; null when there is none.
    Exception* finished(std::vector<int>& written);

private:
    void run();

    Session* session;
    int fd;
    std::vector<std::unique_ptr<unsigned char[]>> pieces;
    // Written by the thread before it reports the piece, read by the caller after.
    std::vector<int> lengths;
    int work[2] = {-1, -1}; // piece indexes to the thread
    int done[2] = {-1, -1}; // and back; the index's high bit marks a failure
    // Set by the thread before it reports the failed piece; taken by `finished`.
    Exception* failure = nullptr;
    std::thread thread;
};
