#pragma once

#include "protocol/DVDplusRW.h"

class Process;

#include <cstdint>
#include <cstdio>
#include <memory>

// The full session: the extra capabilities, the writer status lines and the
// check of uploads from a client on this machine.
class ServerPro : public DVDplusRW {
public:
    explicit ServerPro(Socket* socket) : DVDplusRW(socket) {}
    ~ServerPro() override;

    String* addProtectionKey(String* text) override;
    void sendCapabilities() override;
    // The local upload check (LocalUpload.cpp).
    void putFileContinue(InputStream* stream, int size) override;
    void putFileEnd(int mode, int mtime) override;
    void putFileStart(const char* name, const char* localPath) override;
    // One 199 line per drive while the session waits for one (writers/Reservation.cpp).
    void sendWriterStatus() override;
    // The medium check with write protection and the TOC reading with the start of
    // the last track (recording/).
    bool isMediumOK(HeldDrive& drive) override;
    void readTOC(HeldDrive& drive) override;

    // The DVD tools (recording/Dvd.cpp). The format run formats the medium (with
    // "-force" when asked); the media information sets the writer's medium type and
    // blank flag; growisofs writes what `dvdSource` names.
    void run_DVDplusRW_format(HeldDrive& drive, bool force) override;
    void run_DVDplusRW_mediainfo(HeldDrive& drive);
    void growisofs(HeldDrive& drive) override;
    // The arguments of the growisofs write on the drive, after the program; `track`
    // is the session's first track, or empty.
    void addGrowisofsArgs(Process& p, HeldDrive& drive, const char* track);
    // Seconds growisofs may stay silent while it writes and during the lead-out; 0 keeps
    // the standard two and five minutes. Only tests shorten them.
    void setGrowisofsTimeouts(int writing, int leadOut) {
        growisofsTimeout = writing;
        leadOutTimeout = leadOut;
    }

protected:
    void closeLocalFile();
    // Stores the bytes compared so far as an ordinary upload of localName.
    void storeCompared(int count);
    // Links the local file as localName; its bytes count as if they had been sent.
    void linkLocalFile();

    // State of the local upload check.
    String localPath;
    FILE* localFile = nullptr;
    String localName;
    std::unique_ptr<char[]> compareBuffer;
    int compared = 0;
    int64_t localSize = 0;
    int compareLimit = 1048576;
    bool linked = false;

    int growisofsTimeout = 0;
    int leadOutTimeout = 0;
};
