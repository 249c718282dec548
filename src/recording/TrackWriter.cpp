/*
 * Writes track data to a file on a second thread while the caller fills the next buffer. One-byte
 * tokens in two pipes carry buffer indexes there and back, and they alone order access to the
 * shared buffers, lengths and failure. A buffer therefore belongs to the thread from `put` until
 * `finished` returns its index.
 */
#include "recording/TrackWriter.h"

#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "spool/Session.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace {
// Indexes run from 0 to 3, so the high bit is free: a failure on piece 2 travels as 0x82.
constexpr unsigned char failedMark = 0x80;
} // namespace

TrackWriter::TrackWriter(Session* s, int trackFd)
    : session(s), fd(trackFd), lengths(pieceCount, 0) {
    for (int i = 0; i < pieceCount; i++)
        pieces.push_back(std::make_unique_for_overwrite<unsigned char[]>(pieceBytes));
    bool started = pipe2(work, O_CLOEXEC) == 0 && pipe2(done, O_CLOEXEC) == 0;
    if (started) {
        try {
            thread = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            started = false;
        }
    }
    if (!started) {
        // The destructor does not run when the constructor throws, so the ends already opened are
        // closed here; -1 marks those never opened.
        for (int* p : {&work[0], &work[1], &done[0], &done[1]})
            if (*p >= 0)
                close(*p);
        throw new Exception("cannot store track");
    }
}

TrackWriter::~TrackWriter() {
    // The end of the work pipe ends the thread once it has written what it was given.
    close(work[1]);
    // The thread still uses the other pipe ends, so they close only after the join.
    thread.join();
    close(work[0]);
    close(done[0]);
    close(done[1]);
    delete failure;
}

void TrackWriter::put(int index, int bytes) {
    lengths[static_cast<size_t>(index)] = bytes;
    unsigned char token = static_cast<unsigned char>(index);
    while (write(work[1], &token, 1) != 1)
        if (errno != EINTR)
            throw new Exception("cannot store track");
}

Exception* TrackWriter::finished(std::vector<int>& written) {
    unsigned char tokens[pieceCount];
    ssize_t n = readRetrying(done[0], tokens, sizeof tokens);
    // Tokens 0, 0x81, 2 add piece 0 and return the failure; 2 is dropped.
    for (ssize_t i = 0; i < n; i++) {
        if ((tokens[i] & failedMark) != 0) {
            Exception* e = failure;
            // The caller now owns the exception; clearing the field keeps the destructor from
            // deleting it too.
            failure = nullptr;
            return e;
        }
        written.push_back(tokens[i]);
    }
    return nullptr;
}

void TrackWriter::run() {
    bool failed = false;
    unsigned char token;
    while (readRetrying(work[0], &token, 1) == 1) {
        // After a failure the pieces still handed over are given back unwritten, so
        // that the track ends where the failure left it.
        if (!failed) {
            try {
                session->copy(reinterpret_cast<const char*>(piece(token)), fd, lengths[token]);
            } catch (Exception* e) {
                failure = e;
                failed = true;
                token |= failedMark;
            }
        }
        while (write(done[1], &token, 1) != 1 && errno == EINTR) {
        }
    }
}
