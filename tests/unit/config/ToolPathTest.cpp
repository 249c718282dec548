/*
 * Checks which configuration item getToolPath picks for a tool, with simulation off and on. The
 * fixture fills the sandbox with internal, simulation and plain paths whose text tells their
 * origin, so the returned value shows which item was used. A test first sets "simulation" and then
 * calls load(), because the sandbox holds only settings until they are loaded. Failures arrive as
 * thrown Exception pointers, which pathOrError turns into text, so that one table can hold paths
 * and error messages alike.
 */
#include "config/ToolPath.h"
#include "ReloadFixture.h"

namespace {

std::string pathOrError(const char* tool) {
    try {
        return getToolPath(tool).cString();
    } catch (Exception* e) {
        // The exception is thrown as a pointer, so the handler has to delete it. The guard does
        // that after the message has been copied into the returned string.
        std::unique_ptr<Exception> guard(e);
        return e->getMessage().cString();
    }
}

struct ToolCase {
    const char* tool;
    bool simulation;
    const char* expected; // a path, or the message of the exception
};

class ToolPath : public ReloadTest {
protected:
    void SetUp() override {
        ReloadTest::SetUp();
        for (const char* tool : {"cdrecord", "cdrdao", "mkisofs", "readcd"})
            sandbox.set(std::string(tool) + "InternalPath", std::string("/internal/") + tool);
        // growisofs and verify get a simulation path but no internal one, mkisofs and readcd the
        // reverse. That makes the fallbacks visible: mkisofs stays at "/internal/mkisofs" under
        // simulation, and growisofs without simulation falls back to "/plain/growisofs".
        for (const char* tool : {"cdrecord", "cdrdao", "growisofs", "verify"})
            sandbox.set(std::string(tool) + "SimulationPath", std::string("/simulation/") + tool);
        for (const char* tool : {"cdrecord", "cdrdao", "mkisofs", "readcd", "growisofs", "sox",
                                 "verify", "dvd+rw-mediainfo"})
            sandbox.set(std::string(tool) + "Path", std::string("/plain/") + tool);
        // Dynamic items are Integers: a tool name that meets one finds the wrong type.
        sandbox.set("device.oddPath", "3");
        sandbox.set("device.oddSimulationPath", "4");
    }
};

} // namespace

TEST_F(ToolPath, ChoosesTheItemBySimulationAndTool) {
    const ToolCase cases[] = {
        {"mkisofs", false, "/internal/mkisofs"},
        {"mkisofs", true, "/internal/mkisofs"},
        {"readcd", true, "/internal/readcd"},
        {"cdrecord", false, "/internal/cdrecord"},
        {"cdrecord", true, "/simulation/cdrecord"},
        {"cdrdao", false, "/internal/cdrdao"},
        {"cdrdao", true, "/simulation/cdrdao"},
        {"growisofs", false, "/plain/growisofs"},
        {"growisofs", true, "/simulation/growisofs"},
        {"verify", false, "/plain/verify"},
        {"verify", true, "/simulation/verify"},
        {"sox", true, "/plain/sox"},
        {"dvd+rw-mediainfo", true, "/plain/dvd+rw-mediainfo"},
        {"nosuch", false, "nosuchPath does not exist"},
        {"nosuch", true, "nosuchPath does not exist"},
        {"device.odd", false, "invalid item in getActiveValue"},
        {"device.odd", true, "invalid item in getActiveValue"},
    };
    for (bool simulation : {false, true}) {
        sandbox.set("simulation", simulation ? "on" : "off");
        load();
        for (const ToolCase& c : cases) {
            // Rows for the other mode are skipped, so the configuration is loaded once per mode
            // and not once per row.
            if (c.simulation != simulation)
                continue;
            EXPECT_EQ(pathOrError(c.tool), c.expected)
                << c.tool << (simulation ? " (simulation)" : "");
        }
    }
}

TEST_F(ToolPath, TheConfigurationTextNamesTheToolsInUse) {
    sandbox.set("simulation", "on");
    load();
    std::unique_ptr<String> text(theConfig.configText(false));
    std::string t = text->cString();
    // One tool for each origin: simulation, internal and plain.
    EXPECT_NE(t.find("cdrecordPath=/simulation/cdrecord\n"), std::string::npos) << t;
    EXPECT_NE(t.find("mkisofsPath=/internal/mkisofs\n"), std::string::npos) << t;
    EXPECT_NE(t.find("soxPath=/plain/sox\n"), std::string::npos) << t;
}
