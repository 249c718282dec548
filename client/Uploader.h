#pragma once

#include "LocalTree.h"

#include <string>

class Progress;
class ServerLink;

// Puts a walked tree into the open session: "putFile" per file, "mkdir" per directory
// (after its contents, so its time holds). When the server runs on this machine, a big
// file goes with "putFileStart" and its local path: the server compares the first MiB
// and links the file instead of copying it, so the rest need not be sent.
class Uploader {
public:
    Uploader(ServerLink& link, Progress& progress, bool localUpload)
        : link(link), progress(progress), local(localUpload) {}

    // Files of at least this size go the local way.
    static constexpr off_t localThreshold = 4 << 20;

    void upload(const LocalTree& tree);
    // Bytes that did not cross the connection because the server linked the file.
    off_t linkedBytes() const { return linked; }

private:
    void putFile(const TreeEntry& entry, int fd);
    // True when the server linked the file instead of storing the bytes.
    bool putLocal(const TreeEntry& entry, int fd);
    // One "putFileContinue" with `piece` bytes of the file from `offset`; its reply text.
    std::string putPiece(const TreeEntry& entry, int fd, off_t offset, off_t piece);
    void sent(off_t bytes);
    static void onSent(void* self, off_t bytes);

    ServerLink& link;
    Progress& progress;
    bool local;
    off_t before = 0; // bytes of the files finished before the current one
    off_t linked = 0;
};

// The mode word of the protocol: octal.
std::string octalMode(unsigned mode);
