/*
 * Carries a byte stream inside WebSocket frames over an existing connection. Incoming bytes are
 * read from the raw stream straight into the input buffer and decoded there; the owner then
 * answers pings, errors and closes before the data is handed on. Everything outgoing, from
 * whichever thread, passes one mutex, and nothing follows the close frame.
 */
#include "web/WebSocket.h"

#include "foundation/Log.h"

#include <algorithm>
#include <chrono>

WebSocketInputStream::WebSocketInputStream(WebSocket* socket, InputStream* rawStream)
    : InputStream(rawStream->getFd(), bufferBytes), owner(socket), raw(rawStream) {}

void WebSocketInputStream::setSilenceLimit(int milliseconds) {
    raw->setSilenceLimit(milliseconds);
}

bool WebSocketInputStream::arrivesWithin(int milliseconds) {
    return raw->waitForInput(milliseconds);
}

int WebSocketInputStream::readFrames(int most) {
    if (rawEnded || reader.finished())
        return -1;
    if (pos == limit)
        pos = limit = 0;
    int room = capacity - limit;
    if (most > 0)
        room = std::min(room, most);
    int n = raw->read(buffer.get() + limit, room);
    if (n <= 0) {
        rawEnded = true;
        return -1;
    }
    // Decoding happens in place and drops headers and masks, so `got` is at most `n`. It is 0 when
    // the read brought only control frames or part of a header.
    size_t got = reader.decode(buffer.get() + limit, static_cast<size_t>(n));
    limit += static_cast<int>(got);
    owner->answer(reader);
    // Data that arrived ahead of a close is still delivered; the next call then reports the end.
    if (got == 0 && reader.finished())
        return -1;
    return static_cast<int>(got);
}

int WebSocketInputStream::fill() {
    // Zero is not the end of the input, so reading goes on until there is data or -1.
    for (;;) {
        int got = readFrames(0);
        if (got != 0)
            return got;
    }
}

bool WebSocketInputStream::waitForInput(int milliseconds) {
    if (pos < limit || rawEnded || reader.finished())
        return true;
    // One fixed end time for all rounds: pings trickling in cannot start the wait anew.
    auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, milliseconds));
    for (;;) {
        // Bytes the raw stream holds are decoded without waiting; more are read only
        // once the descriptor says they are there, so this never blocks past the time.
        int buffered = raw->available();
        if (buffered == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (!raw->waitForInput(static_cast<int>(std::max<long long>(0, left.count()))))
                return false;
        }
        int got = readFrames(buffered);
        // The end of the input (-1) counts as readable too.
        if (got != 0)
            return true;
        // Bytes already buffered are decoded even after the time is up, since that needs no
        // waiting.
        if (std::chrono::steady_clock::now() >= end && raw->available() == 0)
            return false;
    }
}

WebSocket::WebSocket(Socket* wrapped) : Socket(wrapped->getFd()), inner(wrapped) {
    replaceInputStream(new WebSocketInputStream(this, wrapped->getInputStream()));
}

WebSocket::~WebSocket() {
    sendClose(websocket::normalClosure, "");
    replaceInputStream(nullptr);
    // The descriptor stays with the wrapped connection, which closes it in order.
    releaseFd();
}

bool WebSocket::writeRaw(const std::string& bytes) {
    return inner->write(bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

int WebSocket::write(const char* data, int length) {
    if (length <= 0)
        return 0;
    std::lock_guard<std::mutex> guard(writeLock);
    if (closeSent)
        return 0;
    std::string header = websocket::frameHeader(websocket::binary, static_cast<uint64_t>(length));
    // Short lines go out as one write: header and text in the same packet.
    if (length <= 4096) {
        std::string frame = header;
        frame.append(data, static_cast<size_t>(length));
        return writeRaw(frame) ? length : 0;
    }
    // A long block is not copied behind its header. The lock spans both writes, so no pong or
    // other frame can land between them.
    if (!writeRaw(header))
        return 0;
    return inner->write(data, length);
}

void WebSocket::answer(websocket::FrameReader& reader) {
    std::string payload;
    if (reader.takePing(payload)) {
        // Held for the pong only: sendClose below locks the same mutex, which one thread must not
        // lock twice.
        std::lock_guard<std::mutex> guard(writeLock);
        if (!closeSent)
            writeRaw(websocket::controlFrame(websocket::pong, payload));
    }
    if (reader.failed()) {
        theLog.log(3, emptyString.append("WebSocket: ")->append(reader.failureText().c_str()));
        sendClose(websocket::protocolError, reader.failureText());
    } else if (reader.closeReceived()) {
        sendClose(websocket::normalClosure, "");
    }
}

void WebSocket::sendClose(int code, const std::string& reason) {
    std::lock_guard<std::mutex> guard(writeLock);
    if (closeSent)
        return;
    // Set before the write, so a close that fails is not tried again and later writes return 0.
    closeSent = true;
    writeRaw(websocket::controlFrame(websocket::close, websocket::closePayload(code, reason)));
}
