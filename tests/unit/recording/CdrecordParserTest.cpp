// The cdrecord output parser: lines in, state out, as a table; and the same parser
// reading the emulator's real traces.
#include "RecordingFixture.h"
#include "recording/Cdrecord.h"
#include "support/Thrown.h"
#include "writers/MediumInfo.h"

#include <map>
#include <vector>

namespace {

// Everything the parser concluded, as name=value texts, so that a case names only the
// facts it is about.
std::map<std::string, std::string> stateOf(const Cdrecord& c, const MediumInfo& m) {
    int written = 0, total = 0;
    c.getProgress(written, total);
    // Null means that no error was seen, an empty text that a command failed without naming a
    // reason. "(null)" keeps the two apart in the table.
    const char* error = c.errorText();
    auto n = [](int v) { return std::to_string(v); };
    return {{"kind", n(c.getLineKind())},
            {"blocks", n(m.blocksTotal) + "/" + n(m.blocksCurrent) + "/" + n(m.blocksRemaining)},
            {"secsize", n(m.sectorSize)},
            {"erasable", n(m.erasable)},
            {"manufacturer", n(m.manufacturerIndex)},
            {"speed", n(m.writeSpeed)},
            {"single", n(m.singleSession)},
            {"fixationSeconds", n(c.getFixationSeconds())},
            {"progress", n(written) + "/" + n(total)},
            {"fifo", n(c.getFifoPercent())},
            {"fixating", n(c.isFixating())},
            {"toc", n(c.isTocUnreadable())},
            {"sessionOffset", n(c.isSessionOffsetUnreadable())},
            {"error", error == nullptr ? "(null)" : error},
            {"firstError", n(c.getFirstErrorOpcode())},
            {"lastError", n(c.getLastErrorOpcode())},
            {"noMedium", n(c.isNoMedium())},
            {"tray", n(c.getTrayState())},
            {"unitReady", n(c.testUnitReadyPassed())},
            {"becomingReady", n(c.becomingReady())},
            {"notPresent", n(c.mediumNotPresent())},
            {"openEmpty", n(c.trayOpenEmpty())}};
}

// One row of the table. Facts missing from `expected` are not checked, so an empty map with no
// `thrown` only says that the last line is accepted.
struct ParserCase {
    const char* name;
    bool overburn;
    std::vector<std::string> lines;
    std::map<std::string, std::string> expected;
    const char* thrown; // message the last line throws, or null
};

// Current equals total, as on a disc with no session yet; the parser takes the write that follows
// for the first session. Rows about later sessions use a smaller current value.
const char* const blankCdr = "Blocks total: 359849 Blocks current: 359849 Blocks remaining: 300000";

// Adds nothing to the base fixture, whose emulated drives and configuration the trace test needs.
class CdrecordParser : public RecordingTest {};

} // namespace

TEST_F(CdrecordParser, TurnsLinesIntoState) {
    // Opcodes are hexadecimal in the lines and decimal in the results: 2A is 42 and 54 is 84.
    // Sense data belongs to the CDB line before it. The first failed command keeps the error text
    // while lastError moves on. The tray state is settled once, by sense data or mode sense,
    // whichever comes first. Progress adds up the tracks: 650 MB finished and 10 MB of the second
    // give 660 of 750, and the repeated final line adds nothing.
    const ParserCase cases[] = {
        {"capacity line",
         false,
         {blankCdr},
         {{"kind", "1"}, {"blocks", "359849/359849/300000"}},
         nullptr},
        {"ATIP facts",
         false,
         {"Current Secsize: 2048", "  Is erasable", "Manuf. index: 19"},
         {{"secsize", "2048"}, {"erasable", "1"}, {"manufacturer", "19"}, {"kind", "0"}},
         nullptr},
        {"not erasable",
         false,
         {"  Is erasable", "  Is not erasable"},
         {{"erasable", "0"}},
         nullptr},
        {"write error after a CDB of opcode 2A",
         false,
         {"CDB:  2A 00 00 00 10 00 00 00 1F 00", "status: 0x2 (CHECK CONDITION)",
          "Sense Key: 0x3 Medium Error, Segment 0",
          "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0",
          "cmd finished after 0.002s timeout 100s"},
         {{"error", "write error"}, {"firstError", "42"}, {"lastError", "42"}, {"noMedium", "0"}},
         nullptr},
        {"the first failed command names the error",
         false,
         {"CDB:  54 01 00 00 00 00 00 00 00 00", "Sense Key: 0x3 Medium Error",
          "Sense Code: 0x73 Qual 0x03 (power calibration area error) Fru 0x0",
          "CDB:  2A 00 00 00 10 00 00 00 1F 00", "Sense Key: 0x3 Medium Error",
          "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0"},
         {{"error", "power calibration area error"}, {"firstError", "84"}, {"lastError", "42"}},
         nullptr},
        {"a failed command without a text gives an empty error",
         false,
         {"CDB:  2A 00 00 00 10 00 00 00 1F 00", "Sense Code: 0x0C Qual 0x00 Fru 0x0"},
         {{"error", ""}},
         nullptr},
        {"sense text cut to 44 characters",
         false,
         {"CDB:  2A 00", "Sense Code: 0x0C Qual 0x00 (" + std::string(60, 'x') + ") Fru 0x0"},
         {{"error", std::string(44, 'x')}},
         nullptr},
        {"an opcode above 255 takes no sense data",
         false,
         {"CDB: 1FF", "Sense Code: 0x0C Qual 0x00 (write error)"},
         {{"error", "(null)"}, {"firstError", "-1"}},
         nullptr},
        {"no medium, tray open",
         false,
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0",
          "cmd finished after 0.002s timeout 40s"},
         {{"noMedium", "1"},
          {"tray", "1"},
          {"openEmpty", "1"},
          {"notPresent", "1"},
          {"unitReady", "0"}},
         nullptr},
        {"no medium, tray closed",
         false,
         {"CDB:  00 00 00 00 00 00",
          "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)",
          "Mode Sense Data 00 3E 71 00"},
         {{"tray", "0"}, {"openEmpty", "0"}, {"notPresent", "1"}},
         nullptr},
        {"test unit ready passes",
         false,
         {"CDB:  00 00 00 00 00 00", "cmd finished after 0.000s timeout 40s",
          "Mode Sense Data 00 3E 10 00"},
         {{"unitReady", "1"}, {"tray", "0"}, {"notPresent", "0"}},
         nullptr},
        {"becoming ready",
         false,
         {"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready",
          "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready)",
          "cmd finished"},
         {{"becomingReady", "1"}, {"unitReady", "0"}, {"noMedium", "0"}},
         nullptr},
        {"mode sense decides the tray only once",
         false,
         {"Mode Sense Data 00 3E 71 00", "Mode Sense Data 00 3E 70 00"},
         {{"tray", "1"}},
         nullptr},
        {"flags",
         false,
         {"cdrecord: Cannot read TOC header", "cdrecord: Cannot read session offset",
          "Fixating..."},
         {{"toc", "1"}, {"sessionOffset", "1"}, {"fixating", "1"}},
         nullptr},
        {"progress over two tracks, final lines repeated",
         false,
         {"Track 01: data   650 MB        ", "Track 02: data   100 MB        ",
          "Track 01:  649 of  650 MB written (fifo  97%) [buf 100%]   8.0x.",
          "Track 01:  650 of  650 MB written (fifo 100%) [buf 100%]   8.0x.",
          "Track 01:  650 of  650 MB written (fifo 100%) [buf 100%]   8.0x.",
          "Track 02:   10 of  100 MB written (fifo  88%) [buf 100%]   8.0x."},
         {{"progress", "660/750"}, {"fifo", "88"}, {"kind", "2"}},
         nullptr},
        {"progress without fifo",
         false,
         {"Track 01: audio   40 MB (04:00.00) no preemp pad", "Track 01:   12 of   40 MB written"},
         {{"progress", "12/40"}, {"fifo", "100"}, {"kind", "2"}},
         nullptr},
        {"first session on a CD-R at 8x",
         false,
         {blankCdr, "  Is not erasable",
          "Starting to write CD/DVD at speed 8 in real TAO mode for single session."},
         {{"speed", "8"}, {"single", "1"}, {"fixationSeconds", "25"}},
         nullptr},
        {"later session on a CD-RW at 4x",
         false,
         {"Blocks total: 359849 Blocks current: 200000 Blocks remaining: 150000", "  Is erasable",
          "Starting to write CD/DVD at speed 4 in real TAO mode for multi session."},
         {{"speed", "4"}, {"single", "0"}, {"fixationSeconds", "48"}},
         nullptr},
        {"speed 0 counts as 1x",
         false,
         {blankCdr, "Starting to write CD/DVD at speed 0 in real TAO mode for single session."},
         {{"speed", "1"}, {"fixationSeconds", "210"}},
         nullptr},
        {"multi session with room left goes on",
         false,
         {"Blocks total: 359849 Blocks current: 30000 Blocks remaining: 11250",
          "Starting to write CD/DVD at speed 8 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    9 seconds."},
         {{"error", "(null)"}},
         nullptr},
        {"single session may use the last blocks",
         false,
         {"Blocks total: 359849 Blocks current: 30000 Blocks remaining: 100",
          "Starting to write CD/DVD at speed 8 in real TAO mode for single session.",
          "Last chance to quit, starting real write in    9 seconds."},
         {},
         nullptr},
        {"too large",
         false,
         {"cdrecord: WARNING: Data may not fit on current disk."},
         {{"error", "may not fit"}},
         nullptr},
        {"too large with overburn",
         true,
         {"cdrecord: WARNING: Data may not fit on current disk.",
          "Starting to write CD/DVD at speed 8 in real SAO mode for single session.",
          "Last chance to quit"},
         {{"error", "(null)"}},
         nullptr},
        // Fatal lines.
        {"first writable address",
         false,
         {"cdrecord: Cannot read first writable address"},
         {},
         "can't read first writable address"},
        {"reload", false, {"Re-load disk and hit <CR>"}, {}, "Hardware error. Try again!"},
        {"high speed medium",
         false,
         {"cdrecord: Trying to use high speed medium on low speed writer."},
         {},
         "Trying to use high speed medium on low speed writer."},
        {"too large at the last chance",
         false,
         {"cdrecord: WARNING: Data may not fit on current disk.",
          "Last chance to quit, starting real write"},
         {},
         "may not fit"},
        {"multi session without room for the next one",
         false,
         {"Blocks total: 359849 Blocks current: 30000 Blocks remaining: 11249",
          "Starting to write CD/DVD at speed 8 in real TAO mode for multi session.",
          "Last chance to quit, starting real write in    9 seconds."},
         {},
         "restartWithoutMulti"},
    };
    // The limit for another session lies between two rows: with 11250 blocks remaining a multi
    // session write goes on, with 11249 it throws "restartWithoutMulti", which makes the job
    // repeat the write closed. The decision falls at "Last chance to quit", before the disc is
    // touched. A single session isn't held to it and may go on with 100 blocks. Data that may not
    // fit is also noted first and thrown only at that line.
    for (const ParserCase& t : cases) {
        SCOPED_TRACE(t.name);
        MediumInfo medium;
        // The parser writes its disc facts into the medium and keeps the run's state itself, so
        // the medium is declared first and outlives it.
        Cdrecord c(0, &medium);
        // Set before the first line, because the warning about size is judged as it is read.
        c.setOverburnAllowed(t.overburn);
        std::string thrown;
        // Each line overwrites the message, so what remains is the last line's. A fatal line
        // therefore has to be the last of its row.
        for (const std::string& line : t.lines)
            thrown = thrownMessage([&] { c.parseLine(line.c_str()); });
        EXPECT_EQ(thrown, t.thrown != nullptr ? t.thrown : "");
        std::map<std::string, std::string> state = stateOf(c, medium);
        // A name that stateOf doesn't supply reads as an empty text, so a misspelt key shows up as
        // a mismatch.
        for (const auto& [key, value] : t.expected)
            EXPECT_EQ(state[key], value) << key;
    }
}

// The disc facts have nowhere to go, so the parser must skip them and can't judge the room for
// another session: "Last chance to quit" doesn't throw here. An exception from one of the lines
// would fail the test.
TEST_F(CdrecordParser, WithoutAMediumOnlyTheRunStateChanges) {
    Cdrecord c(0, nullptr);
    for (const char* line :
         {blankCdr, "Manuf. index: 3", "Current Secsize: 2048",
          "Starting to write CD/DVD at speed 8 in real TAO mode for multi session.",
          "Last chance to quit"})
        c.parseLine(line);
    // The fixation time depends on facts of the disc, so without them the default stands, even
    // though a speed was read.
    EXPECT_EQ(c.getFixationSeconds(), Cdrecord::defaultFixationSeconds);
}

TEST_F(CdrecordParser, ReadsTheEmulatorsTraces) {
    struct Case {
        const char* name;
        const char* state; // "open", "closed" (both empty), "blank", "notReady"
        // The tray counts as closed both with a disc in it and without; openEmpty needs it open. A
        // disc that is still becoming ready is neither ready nor missing, so three of the flags
        // together tell a wait from an empty drive.
        bool unitReady, notPresent, closed, openEmpty, becoming;
    };
    const Case cases[] = {
        {"tray open, no medium", "open", false, true, false, true, false},
        {"tray closed, no medium", "closed", false, true, true, false, false},
        {"blank CD-R", "blank", true, false, true, false, false},
        {"medium becoming ready", "notReady", false, false, true, false, true},
    };
    int w = writerIndex("cd");
    ASSERT_GE(w, 0);
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        std::string state = t.state;
        // Every case starts from the same point, an open and empty tray, whatever the case before
        // left in the drive.
        drives.eject("cd");
        if (state == "closed")
            drives.close("cd");
        if (state == "blank" || state == "notReady")
            drives.insertBlank("cd", "CD-R");
        // The fault is set once the disc is in the drive, since a disc that is missing can't
        // become ready.
        if (state == "notReady")
            drives.fault("cd", "not-ready", 3);
        MediumInfo medium;
        Cdrecord c(w, &medium);
        c.addArg("-inq");
        // -V makes the tool print each SCSI command with its sense data, the very lines that the
        // parser draws these answers from.
        c.addArg("-V");
        // Runs the tool and feeds its output to the parser line by line. The result is 0 for an
        // empty drive and an unready disc too, so the state has to come from the trace and not
        // from the exit code.
        EXPECT_EQ(c.execute(), 0);
        EXPECT_EQ(c.testUnitReadyPassed(), t.unitReady);
        EXPECT_EQ(c.mediumNotPresent(), t.notPresent);
        EXPECT_EQ(c.trayClosed(), t.closed);
        EXPECT_EQ(c.trayOpenEmpty(), t.openEmpty);
        EXPECT_EQ(c.becomingReady(), t.becoming);
    }

    drives.insertBlank("cd", "CD-RW");
    MediumInfo medium;
    // A new parser with its own medium, so that nothing from the cases above is carried over.
    Cdrecord atip(w, &medium);
    atip.addArg("-atip");
    EXPECT_EQ(atip.execute(), 0);
    EXPECT_EQ(medium.erasable, 1);
    EXPECT_GT(medium.blocksTotal, 0);
    // The disc is blank, so the whole of it is still current, as in blankCdr.
    EXPECT_EQ(medium.blocksCurrent, medium.blocksTotal);
    EXPECT_NE(medium.manufacturerIndex, -2);
}
