#pragma once

#include <string>
#include <sys/stat.h>

// The info file "QVBserver.info" of a session directory: files, tracks and size in
// KB of what the session holds. While a session is open its file carries the line
// "# open" after the figures, which a reader of the file's syntax takes for a
// comment. A file found with that line (or empty) when the store is built belongs
// to a session the daemon did not close: its figures are then rebuilt from the
// directory, after the uploads that were cut have been removed.
//
// The owner and name the session was made with follow the figures on a comment line
// "# name OWNER NAME" (each percent-encoded, so that neither holds a blank or a line
// end): the ID keeps neither whole, and two names that make the same ID must not be
// taken for the same session. A file without that line is of a session made before
// names were kept; it belongs to whichever name makes its ID.
//
// An upload carries `uploadMode` (the sticky bit, which no client mode sets) from
// its first byte until it is complete, so that a cut one is known afterwards
// without writing the info file for every file.
class SessionInfo {
public:
    static constexpr const char* fileName = "QVBserver.info";
    static constexpr mode_t uploadMode = S_ISVTX | 0600;
    static constexpr mode_t finishedMode = 0600;

    int files = 0;
    int tracks = 0;
    int sizeKB = 0;
    // Written while its session was open: the figures may be behind the directory.
    bool open = false;
    // The file held no byte.
    bool empty = false;
    // The owner and name the session was made with, when the file says.
    bool named = false;
    std::string owner;
    std::string name;

    // The info file of a session directory.
    static std::string pathIn(const char* directory);
    // A real directory, not a link, with a regular info file in it.
    static bool isSessionDir(const char* directory);
    // The keys found set their figures, the others keep theirs; false when the
    // file cannot be opened.
    bool read(const char* directory);
    // Replaces the file at once: written beside it, synced, renamed over it, so
    // that it is never found half written. False when it cannot be written.
    bool write(const char* directory) const;
    // The file names its session, and by another owner or name than these; with
    // `anyName` only the owner counts.
    bool namedOtherwise(const char* owner, const char* name, bool anyName = false) const;
    // Whether `read` found a file that has to be rebuilt.
    bool isStale() const { return open || empty; }
    // Removes the cut uploads, then takes files, size and the highest item number
    // from what the directory holds (tracks never goes below its recorded value)
    // and writes the file. Links are not followed.
    void rebuild(const char* directory);
    // The highest item number among the entries of a session directory; 0 when none.
    static int highestItem(const char* directory);
    // A regular file whose upload was never completed.
    static bool isCut(const struct stat& st) {
        return S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    }
};
