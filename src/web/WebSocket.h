#pragma once

#include "foundation/InputStream.h"
#include "foundation/Socket.h"
#include "web/WebSocketFrames.h"

#include <mutex>

class WebSocket;

// The data bytes of the frames a browser sends, read like any connection's bytes:
// the command session reads its lines and uploads from it as from a plain socket.
// Pings are answered and a close frame ends the input as the end of a connection does.
class WebSocketInputStream : public InputStream {
public:
    static constexpr int bufferBytes = 262144;

    WebSocketInputStream(WebSocket* owner, InputStream* raw);

    // True only when data bytes are there (or the input has ended): frame headers and
    // control frames alone do not make a line readable.
    bool waitForInput(int milliseconds) override;
    // The limit is the raw stream's: every read of this stream is one of it.
    void setSilenceLimit(int milliseconds) override;

protected:
    int fill() override;
    bool readsDescriptor() const override { return false; }
    bool readsDirectly() const override { return false; }
    bool arrivesWithin(int milliseconds) override;

private:
    // Decodes what one read of the raw stream brings (at most `most` bytes, 0: as much
    // as fits); returns the data bytes added, -1 at the end of the input.
    int readFrames(int most);

    WebSocket* owner;
    InputStream* raw;
    websocket::FrameReader reader;
    bool rawEnded = false;
};

// A command session's connection after the WebSocket handshake: every write is one
// binary frame on the connection it wraps (plain or SSL), which stays with its owner.
// Closing sends the close frame; the wrapped connection closes the transport.
class WebSocket : public Socket {
public:
    explicit WebSocket(Socket* inner);
    ~WebSocket() override;

    int write(const char* data, int length) override;
    // A pong for a ping, the answer to a close, or the close of a protocol error.
    void answer(websocket::FrameReader& reader);
    // Sends the close frame once.
    void sendClose(int code, const std::string& reason);

private:
    // Writes the bytes to the wrapped connection; false when it took fewer.
    bool writeRaw(const std::string& bytes);

    Socket* inner;
    // Guards closeSent and keeps frames whole on the wrapped connection: the session
    // thread and a copy's worker thread may write at once, and the reading thread sends
    // pongs. Taken with the session's output lock possibly held; the SSL connection's
    // lock is taken inside it.
    std::mutex writeLock;
    bool closeSent = false;
};
