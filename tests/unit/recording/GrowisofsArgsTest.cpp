// The growisofs command line of a DVD write: where it starts, what it writes from,
// and the options the session's settings add.
#include "RecordingFixture.h"
#include "foundation/Process.h"
#include "protocol/ServerPro.h"
#include "writers/HeldDrive.h"
#include "writers/WriterStatus.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace {

// A session whose DVD fields a test may set.
class DvdSession : public ServerPro {
public:
    // The socket is null because the test calls the session's methods directly and runs no command
    // loop.
    DvdSession() : ServerPro(nullptr) {}
    void setReader(int reader) { sourceReader = reader; }
};

// One row of the table. The expected words leave out the program name, and their order counts,
// since whole vectors are compared.
struct ArgsCase {
    const char* what;
    int source;
    int blank; // the writer's blank flag
    std::function<void(BurnOptions&)> set;
    std::vector<std::string> expected; // {DEV} and {READER} stand for the raw devices
};

class GrowisofsArgs : public RecordingTest {};

} // namespace

TEST_F(GrowisofsArgs, FollowTheSourceTheMediumAndTheOptions) {
    int w = writerIndex("dvd");
    int r = writerIndex("cd");
    // Both indexes go straight into writer arrays below, and writerIndex returns -1 for a drive it
    // does not find.
    ASSERT_GE(w, 0);
    ASSERT_GE(r, 0);
    std::string track = sandbox.path("spool/s/track001");
    // VIDEO_TS exists for every row of the table, yet only the row that sets DVDVideo expects
    // -dvd-video: the directory alone must not add the option.
    std::filesystem::create_directories(track + "/VIDEO_TS");
    std::filesystem::create_directories(sandbox.path("spool/plain"));
    auto none = [](BurnOptions&) {};
    const std::string notray = "-use-the-force-luke=notray";
    // Expected instead of the plain notray word when format or blankTOC is set; those rows also
    // expect -Z although their blank flag is 0.
    const std::string tty = "-use-the-force-luke=notray,tty";
    const ArgsCase cases[] = {
        {"data appended to a written medium", 1, 0, none, {"-M", "{DEV}", notray}},
        {"data on a blank medium", 1, 1, none, {"-Z", "{DEV}", notray}},
        {"blank state unknown counts as written", 1, -1, none, {"-M", "{DEV}", notray}},
        {"format starts afresh",
         1,
         0,
         [](BurnOptions& o) { o.format = true; },
         {"-Z", "{DEV}", tty}},
        {"blank TOC starts afresh",
         1,
         0,
         [](BurnOptions& o) { o.blankTOC = true; },
         {"-Z", "{DEV}", tty}},
        {"copy of the master in the reader", 0, 0, none, {"-Z", "{DEV}={READER}", notray}},
        {"image file", 2, 0, none, {"-Z", "{DEV}={TRACK}", notray}},
        {"laser off and speed",
         1,
         1,
         [](BurnOptions& o) {
             o.laserOff = true;
             o.speed = 4;
         },
         {"-Z", "{DEV}", notray, "-dry-run", "-speed=4"}},
        {"DVD-Video with VIDEO_TS",
         1,
         1,
         [](BurnOptions& o) { o.DVDVideo = true; },
         {"-Z", "{DEV}", notray, "-dvd-video"}},
    };
    for (const ArgsCase& c : cases) {
        // A new session for each row, so that options set by one row, such as laserOff, do not
        // leak into the next.
        DvdSession session;
        c.set(session.getOptions());
        session.setReader(r);
        HeldDrive drive(w);
        drive.dvdSource = c.source;
        writerStatus[w].medium.blank = c.blank;
        Process p("growisofs");
        session.addGrowisofsArgs(p, drive, (track + "/").c_str());
        std::vector<std::string> args;
        // Argument 0 is the program, so the comparison starts at 1.
        for (int i = 1; i < p.getArgCount(); i++)
            args.emplace_back(p.getArg(i));
        std::vector<std::string> expected;
        for (std::string e : c.expected) {
            // All three marks are tried on each word, because one word can hold two:
            // "{DEV}={READER}" becomes the writer's device, an equals sign and the reader's
            // device. A mark is replaced once per word, which is enough for this table.
            for (auto [mark, value] : {std::pair<std::string, std::string>{
                                           "{DEV}", theConfig.writers[w].rawDevice.cString()},
                                       {"{READER}", theConfig.writers[r].rawDevice.cString()},
                                       {"{TRACK}", track + "/"}}) {
                size_t at = e.find(mark);
                if (at != std::string::npos)
                    e.replace(at, mark.size(), value);
            }
            expected.push_back(e);
        }
        EXPECT_EQ(args, expected) << c.what;
    }

    // DVD-Video without a VIDEO_TS directory in the data is an ordinary data DVD.
    DvdSession plain;
    plain.getOptions().DVDVideo = true;
    plain.setReader(r);
    HeldDrive drive(w);
    drive.dvdSource = 1;
    Process p("growisofs");
    plain.addGrowisofsArgs(p, drive, sandbox.path("spool/plain").c_str());
    // The count includes the program name: growisofs, -M or -Z, the device and the tray option
    // make 4. An added -dvd-video would make it 5.
    EXPECT_EQ(p.getArgCount(), 4);
    // writerStatus is global, so the blank flag the rows set is cleared for the tests that follow.
    writerStatus[w].medium.reset();
}
