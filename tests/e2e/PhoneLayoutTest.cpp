// The status page on a phone: headless Chromium lays the page out 390 pixels wide (an
// iframe of a probe page of the same origin measures the cells the browser placed),
// and a screenshot of that width is kept in the test's working directory
// (screenshots/status-390.png).
#include "support/Chromium.h"
#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/Sandbox.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int phoneWidth = 390;

// The probe: the status page in a frame as wide as a phone; once it is laid out, the
// left and right edge of every cell of the drive table's header row and first drive
// row, and the page's scrolling width, go into the probe's DOM as "name left right"
// lines.
const char* const probePage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>body{margin:0}</style></head><body>
<iframe id="page" src="/status.html" style="width:390px;height:844px;border:0"></iframe>
<pre id="result">waiting</pre>
<script>
document.getElementById('page').addEventListener('load', function () {
  var d = this.contentDocument, lines = [];
  var rows = d.querySelectorAll('#writers tr');
  [['head', rows[0]], ['drive', rows[1]]].forEach(function (r) {
    if (!r[1]) return;
    Array.prototype.forEach.call(r[1].cells, function (c, i) {
      var b = c.getBoundingClientRect();
      lines.push(r[0] + i + ' ' + Math.round(b.left) + ' ' + Math.round(b.right) + ' ' +
                 (b.width > 0 && getComputedStyle(c).display !== 'none' ? 'shown' : 'hidden'));
    });
  });
  lines.push('scrollWidth 0 ' + d.documentElement.scrollWidth + ' shown');
  document.getElementById('result').textContent = lines.join('\n');
});
</script></body></html>
)";

struct Box {
    int left = 0;
    int right = 0;
    bool shown = false;
};

std::map<std::string, Box> measured(const std::string& dom) {
    std::map<std::string, Box> boxes;
    size_t start = dom.find("<pre id=\"result\">");
    if (start == std::string::npos)
        return boxes;
    start += 17;
    std::istringstream lines(dom.substr(start, dom.find("</pre>", start) - start));
    std::string name, shown;
    Box box;
    while (lines >> name >> box.left >> box.right >> shown) {
        box.shown = shown == "shown";
        boxes[name] = box;
    }
    return boxes;
}

class PhoneLayout : public DaemonFixture {
protected:
    void SetUp() override {
        if (system("command -v chromium >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
        std::filesystem::create_directories("screenshots");
    }
    TempDir profile{"qvbphone"};
};

} // namespace

TEST_F(PhoneLayout, TheDriveTableShowsNumberStateAndProgressWithoutScrollingSideways) {
    sandbox.installWebDirectory();
    writeFile(sandbox.path("http/phone-probe.html"), probePage);
    // A history row, so that the page carries all its tables.
    writeFile(sandbox.path("log/sessions"),
              "20261220 09:15:02 alice@192.0.2.10 12 340 734003200 S OK\n");
    start();
    std::string url = "http://127.0.0.1:" + std::to_string(sandbox.port());

    std::string out = profile.file("dom.html");
    std::map<std::string, Box> boxes;
    // On a busy machine a headless start now and then ends without a word: asked again.
    for (int attempt = 0; attempt < 3 && boxes.count("drive4") == 0; attempt++) {
        chromium({"--window-size=" + std::to_string(phoneWidth) + ",1200",
                  "--virtual-time-budget=10000", "--dump-dom", url + "/phone-probe.html"},
                 out, profile);
        boxes = measured(readFile(out));
    }
    ASSERT_EQ(boxes.count("drive4"), 1u) << readFile(out);
    // No, State and Progress of the drive and their headings lie within the screen.
    for (const char* name : {"head0", "head3", "head4", "drive0", "drive3", "drive4"}) {
        SCOPED_TRACE(name);
        const Box& b = boxes[name];
        EXPECT_TRUE(b.shown);
        EXPECT_GE(b.left, 0);
        EXPECT_LE(b.right, phoneWidth);
        EXPECT_GT(b.right, b.left);
    }
    // In their order, each right of the one before.
    EXPECT_LT(boxes["drive0"].right, boxes["drive3"].left + 1);
    EXPECT_LT(boxes["drive3"].right, boxes["drive4"].left + 1);
    // The page itself needs no sideways scrolling.
    EXPECT_LE(boxes["scrollWidth"].right, phoneWidth);

    std::string png = std::filesystem::absolute("screenshots/status-390.png").string();
    std::filesystem::remove(png);
    chromium({"--hide-scrollbars", "--window-size=" + std::to_string(phoneWidth) + ",844",
              "--screenshot=" + png, url + "/status.html"},
             profile.file("shot.log"), profile);
    EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0, 5000u) << png;
    std::cout << "screenshot at " << phoneWidth << " px: " << png << "\n";
}
