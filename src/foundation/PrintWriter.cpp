/*
 * Sends text to a connection without letting a stalled peer hold the caller for ever. The print
 * overloads all end in write, which alternates between waiting for room on the descriptor and
 * sending a part, until nothing remains. When a layered socket is set, the descriptor serves only
 * for the waiting and the bytes go through the socket.
 */
#include "foundation/PrintWriter.h"

#include "foundation/Exception.h"
#include "foundation/FdReader.h"
#include "foundation/Log.h"
#include "foundation/Socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr const char* category = "PrintWriter::write";
} // namespace

PrintWriter::PrintWriter(int descriptor, int timeout) : timeoutMillis(timeout) {
    // The duplicate lets close() end this writer without closing the caller's descriptor, and
    // close-on-exec keeps it out of executed programs.
    fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        int error = errno;
        throw new Exception("PrintWriter::PrintWriter: dup %d %s", error, strerror(error));
    }
}

// The socket is borrowed, not owned, so a layered one must outlive the writer's last write.
PrintWriter::PrintWriter(Socket* socket, int timeout) : PrintWriter(socket->getFd(), timeout) {
    if (!socket->writesDescriptor())
        layered = socket;
}

PrintWriter::~PrintWriter() {
    close();
}

void PrintWriter::close() {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void PrintWriter::write(const char* data, int offset, int length) {
    const char* next = data + offset;
    int remaining = length;
    // The time-out applies to each wait, not to the whole text: any progress starts it afresh.
    while (remaining > 0) {
        // After close() there is nothing to wait for; the write below reports it.
        int ready = fd >= 0 ? waitWritable(fd, timeoutMillis) : 1;
        if (ready == 0)
            throw new Exception("timeout");
        if (ready < 0) {
            int error = errno;
            theLog.logCategory(category, "select: errno = %d <%s>", error, strerror(error));
        }
        // For example, 40000 bytes go out as pieces of 16384, 16384 and 7232.
        if (layered != nullptr) {
            // One record at a time, each after the descriptor had room for it.
            int piece = remaining < layeredPieceBytes ? remaining : layeredPieceBytes;
            if (fd < 0 || layered->write(next, piece) != piece) {
                theLog.logCategory(category, "%s", "the layered write failed");
                return;
            }
            next += piece;
            remaining -= piece;
            continue;
        }
        // Without waiting: a blocking write of more than fits would outlast the time-out.
        ssize_t n;
        do {
            n = Socket::sendBytes(fd, next, remaining, true);
        } while (n < 0 && errno == EINTR);
        // The room was gone again; nothing was sent, so the same bytes wait for the next round.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0) {
            int error = errno;
            theLog.logCategory(category, "write: errno = %d <%s>", error, strerror(error));
            return;
        }
        if (n == 0)
            return;
        next += n;
        remaining -= static_cast<int>(n);
    }
}

void PrintWriter::print(const char* text) {
    if (text != nullptr)
        write(text, 0, static_cast<int>(strlen(text)));
}

void PrintWriter::print(const String& text) {
    write(text.cString(), 0, text.length());
}

void PrintWriter::print(const StringBuffer& text) {
    write(text.data(), 0, text.length());
}
