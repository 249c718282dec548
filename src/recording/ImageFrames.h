#pragma once

#include <functional>
#include <string>

// The framing of an image download: every sector that crosses the connection is the
// numbered line "701 sector N" and its 2048 raw bytes. Sectors are counted from 1, the
// ones the client fills in itself (placeholders) included; only the sectors sent count
// against the transfer budget of `transferLimitMB`. Frames are collected and written in
// large pieces: one write per sector would make the download slower than the image.
class ImageFrames {
public:
    static constexpr int sectorBytes = 2048;
    // Writes a piece of frames to the client; false when the connection took less.
    using Writer = std::function<bool(const std::string& frames)>;

    // Reads `transferLimitMB` (throws the accessor's message when it is missing).
    explicit ImageFrames(Writer writer);

    // One sector sent; throws the budget's refusal (after sending what came before)
    // when the budget is used up, "Unexpected end of outStream" when the client has
    // gone.
    void send(const char* sector);
    // Throws the budget's refusal when `sectors` more sectors would not all fit, so
    // that a download known in advance is refused before its first frame.
    void requireRoomFor(long long sectors) const;
    // One sector counted but not sent (the client has its bytes).
    void skip() { sectorCount++; }
    // Writes what is collected; throws "Unexpected end of outStream".
    void flush();

    long long sectors() const { return sectorCount; }

private:
    [[noreturn]] void refuseBeyondBudget() const;

    Writer writer;
    int limitMB;
    long long budgetKB;
    long long sectorCount = 0;
    std::string frames;
};
