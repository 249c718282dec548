// The options startMkisofs gives mkisofs, as whole argument vectors.
#include "JobSession.h"
#include "RecordingFixture.h"
#include "foundation/Process.h"
#include "support/TempDir.h"
#include "writers/WriterStatus.h"

#include <filesystem>
#include <functional>
#include <regex>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char* const systemIsolinux = "/usr/lib/ISOLINUX/isolinux.bin";
// Built from the version macro, so the expected text follows the version of the build.
const std::string preparer = std::string("QVBserver Pro ") + QVB_VERSION;

// What startMkisofs gives a session whose only extras are `before` (boot options,
// "-hfs"), `image` ("-o" and a path), the texts and `after` (multi-session options,
// default files); "*" stands for any one argument.
std::vector<std::string> vectorOf(std::vector<std::string> before, const std::string& volume,
                                  const std::string& preparerText,
                                  std::vector<std::string> after = {},
                                  std::vector<std::string> image = {}) {
    // Starts with the program itself, because argumentsFor collects from argument 0.
    std::vector<std::string> v = {"/bin/true", "-disable-deep-relocation"};
    v.insert(v.end(), before.begin(), before.end());
    for (const char* word : {"-joliet", "-follow-links", "-full-iso9660-filenames",
                             "-rational-rock", "-verbose", "-gui"})
        v.push_back(word);
    v.insert(v.end(), image.begin(), image.end());
    // The publisher text contains the current time, so it is left as "*" here; its form has a test
    // of its own.
    for (const std::string& word : {std::string("-volid"), volume, std::string("-preparer"),
                                    preparerText, std::string("-publisher"), std::string("*")})
        v.push_back(word);
    v.insert(v.end(), after.begin(), after.end());
    v.push_back(".");
    return v;
}

// Gives the file its length without writing the data, so a 20 MB boot image costs next to nothing.
// The ASSERT leaves only this helper on failure; the calling test goes on.
void sparseFile(const std::string& path, off_t size) {
    fs::create_directories(fs::path(path).parent_path());
    writeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

struct ArgCase {
    const char* name;
    // Prepares the data directory and the options; `exportDir` is outside the session.
    std::function<void(const std::string& dir, const std::string& exportDir, BurnOptions& o)>
        prepare;
    std::vector<std::string> expected;
    // Checked after the run: the session and the export area as they must be then.
    std::function<void(const std::string& dir, const std::string& exportDir)> check;
};

class StartMkisofs : public RecordingTest {
protected:
    // The argument vector for one prepared session.
    std::vector<std::string> argumentsFor(JobSession& job, const ArgCase& c) {
        std::string dir = job.dataDirectory();
        EXPECT_FALSE(dir.empty());
        // The options are set after the session has run its commands, directly on the object, and
        // must be in place before startMkisofs reads them.
        c.prepare(dir, sandbox.path("export"), job.server().getOptions());
        // A program that does nothing and succeeds takes the place of mkisofs: the arguments can
        // be inspected and no image is made.
        Process p("/bin/true");
        // The drive is null unless the test called holdWriter before; the sessions without a
        // writer therefore expect neither -o nor -C and -M.
        job.server().startMkisofs(p, job.heldDrive());
        EXPECT_EQ(p.getResult(), 0);
        std::vector<std::string> args;
        for (int i = 0; i < p.getArgCount(); i++)
            args.emplace_back(p.getArg(i));
        return args;
    }

    static void expectVector(const std::vector<std::string>& got,
                             const std::vector<std::string>& expected) {
        // Sizes are compared first, so expected[i] stays within range in the loop.
        bool same = got.size() == expected.size();
        for (size_t i = 0; same && i < got.size(); i++)
            same = expected[i] == "*" || expected[i] == got[i];
        std::string text;
        for (const std::string& a : got)
            text += "[" + a + "] ";
        EXPECT_TRUE(same) << text;
    }

    void newSession(JobSession& job) {
        // The declared size of 6 is "hello" and the newline that run puts after each line. A
        // different number would make the session take the wrong bytes as file data.
        job.run({"newSession", "putFile readme.txt 6 644 0", "hello"});
    }
};

} // namespace

TEST_F(StartMkisofs, BuildsTheOptionsOfASession) {
    // The loop calls check for every row, and calling an empty std::function throws, so rows
    // without a check need this.
    auto nothing = [](const std::string&, const std::string&) {};
    auto volume = [](const char* id) {
        return
            [id](const std::string&, const std::string&, BurnOptions& o) { o.volumeID.assign(id); };
    };
    // The size of the image picks the emulation: 1474560 bytes, a 1.44 MB floppy, adds no further
    // option, 20 MB adds -hard-disk-boot and 2 MB adds -no-emul-boot. Size 0 creates no file at
    // all; that row expects -no-emul-boot too, and "//boot.cat" as its catalog because the name
    // has no directory part.
    auto boot = [](const char* name, off_t size) {
        return [name, size](const std::string& dir, const std::string&, BurnOptions& o) {
            o.volumeID.assign("V");
            o.bootImage.assign(name);
            if (size > 0)
                sparseFile(dir + "/" + name, size);
        };
    };
    // These rows set no bootImage: an isolinux.cfg in the session is what brings the options in.
    // The paths are relative to the data directory, like the final "." of the vector.
    const std::vector<std::string> isolinuxOptions = {"-b",
                                                      "boot/isolinux/isolinux.bin",
                                                      "-c",
                                                      "boot/isolinux/boot.cat",
                                                      "-no-emul-boot",
                                                      "-boot-load-size",
                                                      "4",
                                                      "-boot-info-table"};
    // Each row differs from the plain session in one respect. The long volume ID has 40
    // characters, of which the first 32 remain, so the expected text ends in "01".
    const ArgCase cases[] = {
        {"plain session", volume("Backup"), vectorOf({}, "Backup", preparer), nothing},
        {"volume ID cut to 32", volume("0123456789012345678901234567890123456789"),
         vectorOf({}, "01234567890123456789012345678901", preparer), nothing},
        {"HFS changes colons",
         [](const std::string&, const std::string&, BurnOptions& o) {
             // Colons become underscores only with HFS on: "a:b:c" is expected as "a_b_c".
             o.volumeID.assign("a:b:c");
             o.HFS = true;
         },
         vectorOf({"-hfs"}, "a_b_c", preparer), nothing},
        {"protection key in the preparer",
         [](const std::string&, const std::string&, BurnOptions& o) {
             o.volumeID.assign("V");
             o.writeProtectionKey.assign("secret");
         },
         vectorOf({}, "V", "Key: secret, " + preparer), nothing},
        {"floppy boot image", boot("boot/floppy.img", 1474560),
         vectorOf({"-eltorito-boot", "boot/floppy.img", "-eltorito-catalog", "boot/boot.cat"}, "V",
                  preparer),
         nothing},
        {"hard disk boot image", boot("boot/hd.img", 20 * 1048576),
         vectorOf({"-eltorito-boot", "boot/hd.img", "-eltorito-catalog", "boot/boot.cat",
                   "-hard-disk-boot"},
                  "V", preparer),
         nothing},
        {"other boot image", boot("boot/cd.img", 2 * 1048576),
         vectorOf({"-eltorito-boot", "boot/cd.img", "-eltorito-catalog", "boot/boot.cat",
                   "-no-emul-boot"},
                  "V", preparer),
         nothing},
        {"boot image without a directory", boot("cd.img", 0),
         vectorOf({"-eltorito-boot", "cd.img", "-eltorito-catalog", "//boot.cat", "-no-emul-boot"},
                  "V", preparer),
         nothing},
        {"isolinux without its loader gets the system's",
         [](const std::string& dir, const std::string&, BurnOptions& o) {
             o.volumeID.assign("V");
             // The comma expression creates the directory first and then yields dir, so the path
             // exists before writeFile opens the file in it.
             writeFile((fs::create_directories(dir + "/boot/isolinux"), dir) +
                           "/boot/isolinux/isolinux.cfg",
                       "default linux\n");
         },
         vectorOf(isolinuxOptions, "V", preparer),
         [](const std::string& dir, const std::string&) {
             // The loader has been copied into the session under the name that -b gives.
             EXPECT_EQ(readFile(dir + "/boot/isolinux/isolinux.bin"), readFile(systemIsolinux));
         }},
        {"a linked loader becomes a file of the session",
         [](const std::string& dir, const std::string& exportDir, BurnOptions& o) {
             o.volumeID.assign("V");
             fs::create_directories(dir + "/isolinux");
             writeFile(dir + "/isolinux/isolinux.cfg", "default linux\n");
             writeFile(exportDir + "/loader.bin", "LOADER");
             // The link points out of the session. With -boot-info-table mkisofs patches the boot
             // file where it lies, so through a link it would change the file outside.
             fs::create_symlink(exportDir + "/loader.bin", dir + "/isolinux/isolinux.bin");
         },
         vectorOf({"-b", "isolinux/isolinux.bin", "-c", "isolinux/boot.cat", "-no-emul-boot",
                   "-boot-load-size", "4", "-boot-info-table"},
                  "V", preparer),
         [](const std::string& dir, const std::string& exportDir) {
             EXPECT_FALSE(fs::is_symlink(dir + "/isolinux/isolinux.bin"));
             EXPECT_EQ(readFile(dir + "/isolinux/isolinux.bin"), "LOADER");
             // The target keeps its content: the link was replaced by a copy and not written
             // through.
             EXPECT_EQ(readFile(exportDir + "/loader.bin"), "LOADER");
         }},
        {"a linked isolinux directory is left alone",
         [](const std::string& dir, const std::string& exportDir, BurnOptions& o) {
             o.volumeID.assign("V");
             fs::create_directories(exportDir + "/shared-isolinux");
             writeFile(exportDir + "/shared-isolinux/isolinux.cfg", "default linux\n");
             // Here the directory itself is the link, so a loader put into it would land outside
             // the session. No boot options are expected, although the configuration file can be
             // reached through the link.
             fs::create_directory_symlink(exportDir + "/shared-isolinux", dir + "/isolinux");
         },
         vectorOf({}, "V", preparer),
         [](const std::string&, const std::string& exportDir) {
             EXPECT_FALSE(fs::exists(exportDir + "/shared-isolinux/isolinux.bin"));
         }},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each row, since prepare changes both the options and the data
        // directory.
        JobSession job;
        newSession(job);
        expectVector(argumentsFor(job, c), c.expected);
        c.check(job.dataDirectory(), sandbox.path("export"));
    }
}

TEST_F(StartMkisofs, DatesStandInForAMissingVolumeIDAndMakeThePublisher) {
    for (bool hfs : {false, true}) {
        JobSession job;
        newSession(job);
        // argumentsFor uses only prepare, so the expected vector stays empty and check stays null.
        // No volume ID is set, which is the condition under test.
        ArgCase c = {"",
                     [hfs](const std::string&, const std::string&, BurnOptions& o) { o.HFS = hfs; },
                     {},
                     nullptr};
        std::vector<std::string> args = argumentsFor(job, c);
        // Returns the word that follows an option, or an empty string when the option is absent or
        // last; the patterns below then fail to match.
        auto after = [&args](const char* option) {
            for (size_t i = 0; i + 1 < args.size(); i++)
                if (args[i] == option)
                    return args[i + 1];
            return std::string();
        };
        EXPECT_TRUE(std::regex_match(
            after("-volid"),
            std::regex(hfs ? R"(\d{4}-\d\d-\d\d \d\d_\d\d)" : R"(\d{4}-\d\d-\d\d \d\d:\d\d)")))
            << after("-volid");
        EXPECT_TRUE(std::regex_match(
            after("-publisher"),
            std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, User: unknown, Org: unknown)")))
            << after("-publisher");
    }
}

TEST_F(StartMkisofs, WriterImageFileMultiSessionAndDefaultFiles) {
    int w = writerIndex("cd");
    ASSERT_GE(w, 0);
    // Copied into strings before the table is built, so the expected words do not point into
    // theConfig, which is loaded again for each row.
    std::string dev = theConfig.writers[w].dev.cString();
    std::string imageFile = theConfig.writers[w].imageFile.cString();
    std::string defaults = sandbox.path("defaults");
    fs::create_directories(defaults);
    struct Case {
        const char* name;
        bool onTheFly;
        const char* type;
        bool hide;
        std::string defaultFiles;
        std::vector<std::string> after;
        std::vector<std::string> image;
    };
    // Every row gets the same session numbers, so the differences come from the settings: hidden
    // contents keep -C but lose -M, and a DVD+RW gets neither, nor an image file with
    // imageOnTheFly off. A default directory loses its trailing slashes and comes after the
    // multi-session options; one that does not exist is dropped.
    const Case cases[] = {
        {"appending on the fly", true, "CD-R", false, "", {"-C", "0,12345", "-M", dev}, {}},
        {"hidden contents", true, "CD-R", true, "", {"-C", "0,12345"}, {}},
        {"image file", false, "CD-RW", false, "", {"-C", "0,12345", "-M", dev}, {"-o", imageFile}},
        {"DVD: no image file, no continuation", false, "DVD+RW", false, "", {}, {}},
        {"default files",
         true,
         "CD-R",
         false,
         defaults + "//",
         {"-C", "0,12345", "-M", dev, defaults},
         {}},
        {"missing default files",
         true,
         "CD-R",
         false,
         "/nonexistent",
         {"-C", "0,12345", "-M", dev},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.set("imageOnTheFly", c.onTheFly ? "on" : "off");
        sandbox.set("defaultFilesDir", c.defaultFiles);
        // sandbox.set alone does not reach the running configuration; load writes the file and
        // reads it back, so it comes after both settings and before the session.
        load();
        JobSession job;
        newSession(job);
        job.holdWriter(w);
        // Filled in after holdWriter, which resets the medium and would wipe these values.
        MediumInfo& m = writerStatus[w].medium;
        m.mediumType.assign(c.type);
        m.multiSessionStart = 0;
        // Together with the start of 0 this makes the "0,12345" after -C: where the last session
        // begins and where the next one will.
        m.nextSession = 12345;
        ArgCase arg = {"",
                       [&c](const std::string&, const std::string&, BurnOptions& o) {
                           o.volumeID.assign("V");
                           o.hideContents = c.hide;
                       },
                       {},
                       nullptr};
        // Whole vectors are compared, so an -M or -o that should not be there fails the row just
        // as a missing one does.
        expectVector(argumentsFor(job, arg), vectorOf({}, "V", preparer, c.after, c.image));
    }
}
