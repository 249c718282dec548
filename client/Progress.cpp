/*
 * Shows the progress of a job in one of three ways: JSON objects one per line, plain lines, or a
 * bar redrawn in place on a terminal. phase() starts a stage and resets its figures, advance()
 * updates them, and complete(), endPhase() or finish() bring it to its end. note() and event()
 * carry messages between the figures. On a terminal barShown tells whether the cursor stands on a
 * bar, so whatever prints a line of its own must first clear or finish that bar.
 */
#include "Progress.h"

#include <cmath>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
int terminalWidth(FILE* out) {
    winsize size{};
    // Without a terminal size, or with one below 40 columns, 80 is assumed.
    if (ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col >= 40)
        return size.ws_col;
    return 80;
}

bool bytePhase(const std::string& phase) {
    return phase == "upload" || phase == "download";
}
} // namespace

std::string formatBytes(double bytes) {
    const char* units[] = {"B", "kB", "MB", "GB", "TB"};
    int unit = 0;
    // Steps are of 1000, not 1024: 1500000 becomes "1.5 MB" and 999 stays "999 B". Beyond TB the
    // number just grows.
    while (bytes >= 1000 && unit < 4) {
        bytes /= 1000;
        ++unit;
    }
    char text[32];
    snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string formatDuration(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0)
        return "--:--";
    // Rounded before it is split, so 59.6 gives "1:00" and not "0:60"; 3725 gives "1:02:05".
    long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

Progress::Progress(Mode mode, FILE* output) : displayMode(mode), out(output) {}

Progress::~Progress() {
    clearLine();
}

void Progress::emit(nlohmann::json object) {
    // Text from the server need not be valid UTF-8; dump() would throw on it by default, whereas
    // this handler puts a replacement character in.
    fputs(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str(), out);
    fputc('\n', out);
    fflush(out);
}

void Progress::clearLine() {
    if (barShown) {
        fputs("\r\033[K", out);
        fflush(out);
        barShown = false;
    }
}

void Progress::endPhase() {
    if (displayMode == Mode::terminal && barShown) {
        // The finished phase keeps its bar on the screen, full: the server went on
        // because it was done, whatever its last figure said.
        if (total > 0)
            done = total;
        draw(true);
        fputc('\n', out);
        barShown = false;
    }
}

void Progress::complete(const std::string& text) {
    // Gives a phase without a size, such as a wait, a full bar. The bar stays marked as shown, so
    // that endPhase() or finish() ends its line.
    total = done = 100;
    detail = text;
    switch (displayMode) {
    case Mode::json:
        emit({{"event", "progress"},
              {"phase", current},
              {"done", 100},
              {"total", 100},
              {"text", text}});
        break;
    case Mode::plain:
        fprintf(out, "%s: %s\n", current.c_str(), text.c_str());
        fflush(out);
        break;
    case Mode::terminal:
        draw(true);
        break;
    }
}

void Progress::phase(const std::string& name, double size, const std::string& text) {
    // Has to come before the fields change, because it draws the old phase a last time.
    endPhase();
    current = name;
    total = size;
    done = 0;
    detail = text;
    shownDetail = text;
    // No real tenth is -1, so the first figure in plain mode is printed even at 0%.
    lastTenth = -1;
    started = std::chrono::steady_clock::now();
    lastDraw = {};
    switch (displayMode) {
    case Mode::json:
        emit({{"event", "phase"}, {"phase", name}, {"total", size}, {"text", text}});
        break;
    case Mode::plain:
        fprintf(out, "%s%s%s\n", name.c_str(), text.empty() ? "" : ": ", text.c_str());
        fflush(out);
        break;
    case Mode::terminal:
        draw(true);
        break;
    }
}

std::string Progress::figures() const {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string text;
    if (bytePhase(current)) {
        text = formatBytes(done) + (total > 0 ? " / " + formatBytes(total) : "");
        // Too early a rate would jump about. Later, 300 MB of 700 MB after 60 seconds gives 5.0
        // MB/s and "1:20 left".
        if (elapsed > 0.2 && done > 0) {
            double rate = done / elapsed;
            text += "  " + formatBytes(rate) + "/s";
            if (total > done)
                text += "  " + formatDuration((total - done) / rate) + " left";
        }
    } else if (total > 0) {
        char percent[16];
        snprintf(percent, sizeof percent, "%3.0f%%", 100 * done / total);
        text = percent;
    }
    if (!detail.empty())
        text += (text.empty() ? "" : "  ") + detail;
    return text;
}

void Progress::draw(bool force) {
    auto now = std::chrono::steady_clock::now();
    // Skipped draws are not made up for; the next one shows the latest figures.
    if (!force && now - lastDraw < std::chrono::milliseconds(100))
        return;
    lastDraw = now;
    int width = terminalWidth(out);
    std::string label = current;
    // Pads or cuts the name to 10 columns, which the sum below relies on.
    label.resize(10, ' ');
    std::string tail = figures();
    // The label, a blank, the bar in brackets and a blank take 14 columns beside the
    // bar; the last column stays free, so that the terminal does not wrap. The figures
    // and the detail come first: the bar shrinks for them, and goes when it would be
    // narrower than 10.
    int room = width - 1 - 14 - static_cast<int>(tail.size());
    // With 80 columns, 30 characters of figures leave room for a bar of 35, and 56 leave 9, so the
    // bar goes.
    if (room < 10) {
        std::string line = label + " " + tail;
        if (static_cast<int>(line.size()) > width - 1)
            line.resize(width - 1);
        fprintf(out, "\r%s\033[K", line.c_str());
        fflush(out);
        barShown = true;
        return;
    }
    int barWidth = std::min(40, room);
    std::string bar;
    if (total > 0) {
        // The figure may run past the total; without the limit the count of dots would turn
        // negative.
        int filled = static_cast<int>(barWidth * std::min(1.0, done / total));
        bar = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]";
    } else {
        // No size known (waiting): a bar that moves.
        // As wide as a bar with a size: the marker takes two of its columns.
        int spot = static_cast<int>(std::chrono::duration<double>(now - started).count() * 8) %
                   (barWidth - 1);
        // The marker moves 8 columns a second. In a bar of 40 it runs from 0 to 38, where no dots
        // are left behind it, and then starts again.
        bar = "[" + std::string(spot, '.') + "<>" + std::string(barWidth - 2 - spot, '.') + "]";
    }
    std::string line = label + " " + bar + " " + tail;
    if (static_cast<int>(line.size()) > width - 1)
        line.resize(width - 1);
    fprintf(out, "\r%s\033[K", line.c_str());
    fflush(out);
    barShown = true;
}

void Progress::advance(double value, const std::string& text, nlohmann::json extra) {
    done = value;
    if (!text.empty())
        detail = text;
    switch (displayMode) {
    case Mode::json: {
        auto now = std::chrono::steady_clock::now();
        // Scripts get every figure of the server, but byte counts at most ten times a second.
        if (bytePhase(current) && done < total && now - lastDraw < std::chrono::milliseconds(100))
            return;
        // JSON mode draws nothing, so lastDraw serves as its clock for this limit.
        lastDraw = now;
        nlohmann::json object = {
            {"event", "progress"}, {"phase", current}, {"done", value}, {"total", total}};
        if (!text.empty())
            object["text"] = text;
        // Merged last, so a field of the same name replaces the one set above.
        if (extra.is_object())
            object.update(extra);
        emit(object);
        break;
    }
    case Mode::plain: {
        // A wait without figures shows each new word of it ("2 jobs ahead").
        if (total <= 0) {
            // Compared with the text last printed, so a repeated queue place gives no second line.
            if (!text.empty() && text != shownDetail) {
                shownDetail = text;
                fprintf(out, "%s: %s\n", current.c_str(), text.c_str());
                fflush(out);
            }
            return;
        }
        // One line per tenth: 37 of 100 is tenth 3, and the next line comes at 40.
        int tenth = static_cast<int>(10 * std::min(1.0, done / total));
        if (tenth == lastTenth)
            return;
        lastTenth = tenth;
        fprintf(out, "%s: %s\n", current.c_str(), figures().c_str());
        fflush(out);
        break;
    }
    case Mode::terminal:
        draw(false);
        break;
    }
}

void Progress::note(const std::string& kind, const std::string& text, nlohmann::json extra) {
    if (displayMode == Mode::json) {
        nlohmann::json object = {{"event", kind}, {"text", text}};
        if (extra.is_object())
            object.update(extra);
        emit(object);
        return;
    }
    // Remembered before clearing, so that the message takes the bar's line and the bar returns
    // below it.
    bool redraw = barShown;
    clearLine();
    fprintf(out, "%s\n", text.c_str());
    fflush(out);
    if (redraw)
        draw(true);
}

void Progress::event(const std::string& kind, nlohmann::json fields) {
    if (displayMode == Mode::json) {
        nlohmann::json object = {{"event", kind}};
        if (fields.is_object())
            object.update(fields);
        emit(object);
    } else if (displayMode == Mode::plain && fields.contains("text")) {
        fprintf(out, "%s\n", fields["text"].get<std::string>().c_str());
        fflush(out);
    }
}

void Progress::finish(bool ok, const std::string& text, const std::string& reply) {
    if (displayMode == Mode::json) {
        nlohmann::json object = {{"event", "result"}, {"ok", ok}, {"text", text}};
        if (!reply.empty())
            object["reply"] = reply;
        emit(object);
        return;
    }
    if (barShown) {
        // A failed job keeps its bar where it stood.
        if (ok && total > 0)
            done = total;
        draw(true);
        fputc('\n', out);
        barShown = false;
    }
    // Outside JSON mode the text of a failure is not printed here.
    if (ok && !text.empty()) {
        fprintf(out, "%s\n", text.c_str());
        fflush(out);
    }
}
