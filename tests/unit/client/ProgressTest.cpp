// qvb's display on a terminal of a given width (a pseudo-terminal): what each bar line
// holds after the cursor returns to its start.
#include "Progress.h"

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Everything the display wrote on a terminal `columns` wide.
std::string onTerminal(int columns, const std::function<void(Progress&)>& show) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = 24;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        return "";
    // No line discipline rewriting: the bytes as written.
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    FILE* out = fdopen(slave, "w");
    {
        Progress progress(Progress::Mode::terminal, out);
        show(progress);
    }
    fclose(out);
    std::string text;
    char buffer[4096];
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    return text;
}

// The states of the screen line: each text between a carriage return and the "erase
// to the end of the line" after it.
std::vector<std::string> drawn(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
        size_t end = text.find("\033[K", at);
        // An empty one only takes the bar off the line.
        if (end != std::string::npos && end > at + 1)
            lines.push_back(text.substr(at + 1, end - at - 1));
    }
    return lines;
}

} // namespace

TEST(ProgressOnATerminal, TheBarShrinksBeforeTheFiguresAndTheDetailAreCut) {
    const std::string detail = "51 of 51 MB  fifo 100%  8.0x";
    // 40 columns, the narrowest the display takes, cannot hold the label and the text.
    struct Case {
        int columns;
        bool whole;
    } cases[] = {{40, false}, {60, true}, {80, true}, {120, true}};
    for (const Case& c : cases) {
        int columns = c.columns;
        SCOPED_TRACE(columns);
        std::string text = onTerminal(columns, [&](Progress& p) {
            p.phase("writing", 100);
            p.advance(100, detail);
            p.endPhase(); // drawn at once, not at the next tenth of a second
        });
        std::vector<std::string> lines = drawn(text);
        ASSERT_FALSE(lines.empty()) << text;
        for (const std::string& line : lines) {
            EXPECT_LE(static_cast<int>(line.size()), columns - 1) << line;
            EXPECT_EQ(line.rfind("writing", 0), 0u) << line;
        }
        EXPECT_EQ(lines.back().find("100%  " + detail) != std::string::npos, c.whole)
            << lines.back();
        // The bar goes only when it would be narrower than ten.
        EXPECT_EQ(lines.back().find('[') != std::string::npos, columns - 1 - 14 - 34 >= 10)
            << lines.back();
    }
}

TEST(ProgressOnATerminal, AWaitingBarIsAsWideAsAFilledOne) {
    std::string text = onTerminal(80, [](Progress& p) {
        p.phase("medium", 0, "insert a medium, 9:59 left");
        p.phase("image", 100);
    });
    std::vector<std::string> lines = drawn(text);
    ASSERT_GE(lines.size(), 2u) << text;
    // Its marker takes no column more than the bar has: the text after it stays whole.
    EXPECT_LE(lines.front().size(), 79u) << lines.front();
    EXPECT_NE(lines.front().find("] insert a medium, 9:59 left"), std::string::npos)
        << lines.front();
}

TEST(ProgressOnATerminal, AWaitThatEndsShowsAFullBarWithItsLastWord) {
    std::string text = onTerminal(100, [](Progress& p) {
        p.phase("medium", 0, "insert a medium");
        p.complete("medium accepted");
        p.phase("image", 100);
    });
    std::vector<std::string> lines = drawn(text);
    bool accepted = false;
    for (const std::string& line : lines)
        if (line.rfind("medium", 0) == 0 && line.find("medium accepted") != std::string::npos) {
            accepted = true;
            EXPECT_NE(line.find("[########################################] 100%"),
                      std::string::npos)
                << line;
        }
    EXPECT_TRUE(accepted) << text;
}
