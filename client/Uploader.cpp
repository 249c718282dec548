/*
 * Sends a walked tree to the server entry by entry, in the tree's order, over one command session.
 * A file goes whole, in pieces, or by the local way, where the server may link it. Whichever way
 * is taken, `before` then grows by the file's full size, so progress counts on from the sum of the
 * finished files. Announcement, bytes and reply have to follow each other in that order on the
 * connection, and a refused step ends the upload with an exception.
 */
#include "Uploader.h"

#include "ClientError.h"
#include "Progress.h"
#include "ServerLink.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
// A "putFileContinue" piece; the server's count is an int.
constexpr off_t pieceSize = 1 << 30;
// What the server compares before it links a local file.
constexpr off_t compareLimit = 1 << 20;

// The server opens the path from its own process, where a relative one would start from another
// directory. When getcwd fails, the path goes out unchanged.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path[0] == '/')
        return path;
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr)
        return path;
    return std::string(here) + "/" + path;
}
} // namespace

std::string octalMode(unsigned mode) {
    char text[16];
    snprintf(text, sizeof text, "%o", mode);
    return text;
}

// sendFile reports through a plain function and a void pointer, so this static step leads back to
// the object.
void Uploader::onSent(void* self, off_t bytes) {
    static_cast<Uploader*>(self)->sent(bytes);
}

void Uploader::sent(off_t bytes) {
    progress.advance(static_cast<double>(before + bytes));
}

void Uploader::upload(const LocalTree& tree) {
    progress.phase("upload", static_cast<double>(tree.totalBytes),
                   std::to_string(tree.files) + " files");
    for (const TreeEntry& entry : tree.entries) {
        if (entry.directory) {
            link.must("mkdir " + ServerLink::arg(entry.name) + " " + octalMode(entry.mode) + " " +
                      std::to_string(entry.mtime));
            continue;
        }
        int fd = open(entry.local.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw ClientError("cannot read " + entry.local + ": " + strerror(errno));
        bool linkedFile = false;
        try {
            if (local && link.connection().loopback() && entry.size >= localThreshold)
                linkedFile = putLocal(entry, fd);
            else
                putFile(entry, fd);
        } catch (...) {
            // The descriptor is a bare int that no destructor closes, so it has to be closed here
            // before the exception goes on.
            close(fd);
            throw;
        }
        close(fd);
        before += entry.size;
        progress.advance(static_cast<double>(before));
        progress.event("file",
                       {{"name", entry.name}, {"size", entry.size}, {"linked", linkedFile}});
    }
    // "." is the session's data directory itself: the top of the disc gets the time of
    // the directory it was made from.
    if (tree.singleDirectory)
        link.must("mkdir . " + octalMode(tree.rootMode) + " " + std::to_string(tree.rootMtime));
}

void Uploader::putFile(const TreeEntry& entry, int fd) {
    if (entry.size > INT_MAX) {
        // Beyond what one "putFile" can announce: in pieces.
        link.must("putFileStart " + ServerLink::arg(entry.name));
        // A file of 2.5 GiB goes as two pieces of 1 GiB and one of 0.5 GiB.
        for (off_t offset = 0; offset < entry.size; offset += pieceSize) {
            off_t piece = std::min(pieceSize, entry.size - offset);
            putPiece(entry, fd, offset, piece);
        }
        link.must("putFileEnd " + octalMode(entry.mode) + " " + std::to_string(entry.mtime));
        return;
    }
    link.send("putFile " + ServerLink::arg(entry.name) + " " + std::to_string(entry.size) + " " +
              octalMode(entry.mode) + " " + std::to_string(entry.mtime));
    link.connection().sendFile(fd, 0, entry.size, &Uploader::onSent, this);
    ServerReply reply = link.readReply();
    if (!reply.ok)
        serverRefused("upload of " + entry.name + " failed", reply.text);
}

std::string Uploader::putPiece(const TreeEntry& entry, int fd, off_t offset, off_t piece) {
    link.send("putFileContinue " + std::to_string(piece));
    // `bytes` counts from the start of the piece, so the offset is added to get the position in
    // the file. The context lives in this stack frame, which outlasts the sendFile call.
    struct Context {
        Uploader* self;
        off_t offset;
    } context{this, offset};
    link.connection().sendFile(
        fd, offset, piece,
        [](void* c, off_t bytes) {
            auto* ctx = static_cast<Context*>(c);
            ctx->self->sent(ctx->offset + bytes);
        },
        &context);
    ServerReply reply = link.readReply();
    if (!reply.ok)
        serverRefused("upload of " + entry.name + " failed", reply.text);
    return reply.text;
}

bool Uploader::putLocal(const TreeEntry& entry, int fd) {
    link.must("putFileStart " + ServerLink::arg(entry.name) + " " +
              ServerLink::arg(absolutePath(entry.local)));
    // A 10 MiB file starts with a piece of 1 MiB. On the reply "file linked" the loop ends with
    // the offset at 1 MiB and `linked` grows by 9 MiB; on another reply the remaining 9 MiB follow
    // as one piece.
    off_t offset = 0;
    bool linkedFile = false;
    while (offset < entry.size && !linkedFile) {
        // The first piece is what the server compares; once it has linked the file the
        // rest is not needed.
        off_t piece = std::min(offset == 0 ? compareLimit : pieceSize, entry.size - offset);
        linkedFile = putPiece(entry, fd, offset, piece) == "file linked";
        offset += piece;
    }
    // Sent whether the file was linked or not: it ends what putFileStart began and carries the
    // mode and time.
    link.must("putFileEnd " + octalMode(entry.mode) + " " + std::to_string(entry.mtime));
    if (linkedFile)
        linked += entry.size - offset;
    return linkedFile;
}
