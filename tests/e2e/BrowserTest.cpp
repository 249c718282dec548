// The shipped web pages in a real browser: headless Chromium loads the status page and
// an editor page of a running daemon, the test reads the DOM the browser built and
// keeps a screenshot of each page in the test's working directory (screenshots/).
#include "support/Chromium.h"
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The element with the given id, from its start tag to the end of its table.
std::string tableById(const std::string& dom, const std::string& id) {
    size_t start = dom.find("id=\"" + id + "\"");
    if (start == std::string::npos)
        return "";
    size_t end = dom.find("</table>", start);
    return dom.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class Browser : public DaemonFixture {
protected:
    void SetUp() override {
        if (system("command -v chromium >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
        std::filesystem::create_directories("screenshots");
    }

    std::string url(const std::string& page) const {
        return "http://127.0.0.1:" + std::to_string(sandbox.port()) + page;
    }

    // The DOM the browser built. On a busy machine a headless start now and then ends
    // without printing anything; only such an empty answer is asked for again.
    std::string dom(const std::string& page) {
        std::string out = profile.file("dom.html");
        std::string text;
        for (int attempt = 0; attempt < 3 && text.empty(); attempt++) {
            chromium({"--dump-dom", url(page)}, out, profile);
            text = readFile(out);
        }
        return text;
    }

    void screenshot(const std::string& page, const std::string& name, const char* size) {
        std::string png = std::filesystem::absolute("screenshots/" + name).string();
        std::filesystem::remove(png);
        chromium({"--hide-scrollbars", std::string("--window-size=") + size, "--screenshot=" + png,
                  url(page)},
                 profile.file("shot.log"), profile);
        EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0, 5000u) << png;
    }

    TempDir profile{"qvbbrowser"};
};

} // namespace

TEST_F(Browser, StatusPageShowsDrivesAndHistory) {
    sandbox.installWebDirectory();
    writeFile(sandbox.path("log/sessions"),
              "2026-12-20 09:15:02 alice@192.0.2.10 12 340 734003200 D cdrecord_success\n"
              "2026-12-20 11:40:51 <i>bob</i>@192.0.2.11 3 95 1048576 A Write_error\n");
    start();

    std::string page = dom("/status.html");
    ASSERT_NE(page.find("<html"), std::string::npos) << page;
    std::string writers = tableById(page, "writers");
    // The header row and one row per emulated drive, both free.
    EXPECT_EQ(count(writers, "<tr"), 3) << writers;
    EXPECT_EQ(count(writers, "free"), 2) << writers;
    std::string history = tableById(page, "history");
    EXPECT_EQ(count(history, "<tr"), 3) << history;
    EXPECT_NE(history.find("alice@192.0.2.10"), std::string::npos) << history;
    // The markup of a user id is text in the browser, not an element.
    EXPECT_NE(history.find("&lt;i&gt;bob&lt;/i&gt;@192.0.2.11"), std::string::npos) << history;
    EXPECT_NE(history.find("cdrecord success"), std::string::npos) << history;
    EXPECT_NE(history.find("700 MB"), std::string::npos) << history;
    // No configuration error: no box; the stylesheet and the fragments are in place.
    EXPECT_EQ(page.find("Server Configuration"), std::string::npos);
    EXPECT_NE(page.find("href=\"/default.css\""), std::string::npos);
    EXPECT_NE(page.find("<header class=\"site\">"), std::string::npos);
    EXPECT_EQ(page.find("<i18n>"), std::string::npos);
    EXPECT_EQ(page.find("@PRODUCT@"), std::string::npos);

    screenshot("/status.html", "status.png", "1280,1100");
    screenshot("/status.html", "status-phone.png", "390,1400");
}

TEST_F(Browser, EditorPageShowsTheFormAndTheErrorBox) {
    sandbox.installWebDirectory();
    sandbox.addRawLine("no-such-key 1");
    start();

    std::string page = dom("/config/general.html");
    ASSERT_NE(page.find("<form"), std::string::npos) << page;
    // The configuration error box of the header, and the menu fragment.
    EXPECT_NE(page.find("Server Configuration Error"), std::string::npos) << page;
    EXPECT_NE(page.find("<nav class=\"menu\">"), std::string::npos);
    // Check boxes and values of the items.
    EXPECT_TRUE(std::regex_search(
        page, std::regex("<input type=\"checkbox\" name=\"simulation\" value=\"on\" checked")))
        << page;
    EXPECT_NE(page.find("name=\"portNo\" value=\"" + std::to_string(sandbox.port()) + "\""),
              std::string::npos);
    EXPECT_NE(page.find("<select name=\"verify\""), std::string::npos);
    EXPECT_NE(page.find("name=\"password\""), std::string::npos);
    EXPECT_EQ(page.find("@portNo@"), std::string::npos);

    screenshot("/config/general.html", "config-general.png", "1280,1400");
}
