// The option commands as a session stores them, and the medium type check.
#include "SessionHarness.h"

#include "config/Config.h"

#include <functional>
#include <gtest/gtest.h>

using protocoltest::Conversation;

namespace {

// One conversation: lines are sent in order, reply is compared with the answer to the last one
// only, and holds looks at the options left after all of them. A refused line can thus be checked
// for leaving an earlier value alone, as in setSpeed 2 followed by setSpeed -5.
struct OptionCase {
    std::vector<std::string> lines;
    std::string reply; // of the last line
    std::function<bool(const BurnOptions&)> holds;
    const char* what;
};

// 26 capitals and 14 small letters make 40 characters, so first32 ends with "f" and a limit that
// is one off would show.
const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
const std::string first32 = forty.substr(0, 32);
const std::string invalid = "ERR missing or invalid argument";

} // namespace

TEST(OptionCommands, StoreWhatTheClientAskedForWithinTheLimits) {
    // The copies cases need the limit of 3 from loadConfig(): 3 has to pass and 4 to fail.
    ASSERT_EQ(theConfig.maxCopies, 3);
    const int maxSpeed = theConfig.maxSpeed;
    // setSpeed 100 proves the cap only while the configured maximum lies below 100.
    ASSERT_LT(maxSpeed, 100);
    const OptionCase cases[] = {
        {{"setCopies 3"}, "OK ", [](auto& o) { return o.copies == 3; }, "copies up to maxCopies"},
        {{"setCopies 0"}, invalid, [](auto& o) { return o.copies == 1; }, "no copy"},
        {{"setCopies 4"}, invalid, [](auto& o) { return o.copies == 1; }, "above maxCopies"},
        {{"setCopies 2x"}, invalid, [](auto& o) { return o.copies == 1; }, "not a number"},
        {{"setCopies"}, invalid, [](auto& o) { return o.copies == 1; }, "no count"},
        {{"setSpeed 100"},
         "OK ",
         [=](auto& o) { return o.speed == maxSpeed; },
         "speed capped by maxSpeed"},
        {{"setSpeed 1"}, "OK ", [](auto& o) { return o.speed == 1; }, "speed below maxSpeed"},
        {{"setSpeed 2", "setSpeed -5"},
         invalid,
         [](auto& o) { return o.speed == 2; },
         "negative speed refused, the last one kept"},
        {{"setSpeed 0"}, "OK ", [](auto& o) { return o.speed == 0; }, "writer default"},
        {{"setSpeed fast"}, invalid, [](auto& o) { return o.speed == 0; }, "speed word"},
        {{"setVolumeID " + forty},
         "OK ",
         [](auto& o) { return o.volumeID.equals(first32.c_str()); },
         "volume id cut"},
        {{"setVolumeID"},
         "ERR setVolumeID <ID>",
         [](auto& o) { return o.volumeID.isEmpty(); },
         "no volume id"},
        {{"setWriteProtection " + forty},
         "OK ",
         [](auto& o) {
             return o.writeProtectionKey.equals(first32.c_str()) && o.acceptKey.isEmpty();
         },
         "protection key cut"},
        {{"setAcceptKey " + forty},
         "OK ",
         [](auto& o) {
             return o.acceptKey.equals(first32.c_str()) &&
                    o.writeProtectionKey.equals(first32.c_str());
         },
         "accepted key is also the protection key"},
        {{"setAcceptKey k", "setWaitForEmptyCD"},
         "OK ",
         [](auto& o) {
             // setAcceptKey k fills both keys and setWaitForEmptyCD clears only acceptKey, so k
             // stays as the protection key.
             return o.acceptKey.isEmpty() && o.writeProtectionKey.equals("k") &&
                    o.rejectWithoutUserID;
         },
         "waiting for an empty CD forgets the accepted key"},
        {{"setBootImage //boot/isolinux.bin"},
         "OK ",
         [](auto& o) { return o.bootImage.equals("boot/isolinux.bin"); },
         "boot image relative to the session"},
        {{"setBootImage boot/../../../etc/passwd"},
         "ERR file name contains /../",
         [](auto& o) { return o.bootImage.isEmpty(); },
         "boot image outside the session"},
        {{"setMedium CD-RW"}, "OK ", [](auto& o) { return o.medium.equals("CD-RW"); }, "CD medium"},
        {{"setMedium DVD+RW"},
         "ERR No DVD+RW writer available!",
         [](auto& o) { return o.medium.isEmpty(); },
         "DVD medium without a writer"},
        {{"setMedium"},
         "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]",
         [](auto& o) { return o.medium.isEmpty(); },
         "no medium"},
        {{"setWriter 2", "setWriter"},
         "OK ",
         [](auto& o) { return o.writer.isEmpty(); },
         "writer cleared"},
        {{"setOverburn"},
         "OK ",
         [](auto& o) { return !o.overburn; },
         "overburn follows overburnSupport"},
        {{"setVerify"}, "OK ", [](auto& o) { return o.verify; }, "verify"},
        {{"setBlankTOC", "setburnoffline", "SETCLOSECD", "setDAO", "setDVDVideo", "setFormat",
          "setHFS", "setHideContents", "setLaserOff", "setRejectEmptyCD", "setRejectWithoutUserID"},
         "OK ",
         [](auto& o) {
             // Only the last reply is compared, so these flags are what tells whether the earlier
             // lines took effect.
             return o.blankTOC && o.burnOffline && o.closeCD && o.DAO && o.DVDVideo && o.format &&
                    o.HFS && o.hideContents && o.laserOff && o.rejectEmptyCD &&
                    o.rejectWithoutUserID;
         },
         "flags in any letter case"},
        {{"setProjectInfo me you"},
         "ERR setProjectInfo <from> <to> <label> <contents>",
         [](auto& o) { return o.projectFrom.equals("-"); },
         "project info incomplete"},
        {{"setProjectInfo me you my\\_label data"},
         "OK ",
         [](auto& o) {
             // On the wire the label reads my\_label, and decoding turns the backslash and
             // underscore into one space.
             return o.projectFrom.equals("me") && o.projectTo.equals("you") &&
                    o.projectLabel.equals("my label") && o.projectContents.equals("data");
         },
         "project info decoded"},
        {{"setCopies 2", "setProtocol 5", "resetOptions"},
         "OK ",
         [](auto& o) {
             // resetOptions keeps protocol 5 and takes its defaults: closeCD, Joliet and RockRidge
             // off, where protocol 1 has them on in the last case. copies goes from 2 back to 1.
             return o.protocolVersion == 5 && o.copies == 1 && !o.closeCD && !o.Joliet &&
                    !o.RockRidge;
         },
         "reset after a new protocol takes its defaults"},
        {{"setProtocol 3", "setProtocol 99999999999999999999"},
         "ERR invalid",
         [](auto& o) { return o.protocolVersion == 3; },
         "protocol beyond the int range"},
        {{"setProtocol 4294967299"},
         "ERR invalid",
         [](auto& o) { return o.protocolVersion == 1; },
         "protocol that would wrap to 3"},
        {{"setProtocol -1"},
         "ERR invalid",
         [](auto& o) { return o.protocolVersion == 1; },
         "negative protocol"},
        {{"setProtocol 0"},
         "ERR invalid",
         [](auto& o) { return o.protocolVersion == 1; },
         "protocol 0"},
        {{"setJoliet", "setRockRidge", "resetOptions"},
         "OK ",
         [](auto& o) { return o.protocolVersion == 1 && o.closeCD && o.Joliet && o.RockRidge; },
         "first protocol's defaults"},
    };
    for (const OptionCase& c : cases) {
        // A new session for each case, so no option carries over from the case before.
        Conversation talk;
        std::vector<std::string> replies = talk.run(c.lines);
        ASSERT_FALSE(replies.empty()) << c.what;
        EXPECT_EQ(replies.back(), c.reply) << c.what;
        EXPECT_TRUE(c.holds(talk.server().getOptions())) << c.what;
    }
}

TEST(OptionCommands, VolumeIdCutKeepsUtf8SequencesWhole) {
    // theConfig is a global that other tests use too, so the flag goes back to false right after
    // the run, before the checks.
    theConfig.mkisofsWithUTF8 = true;
    Conversation talk;
    // 31 letters and "é" (two bytes): a cut at 32 bytes would split the "é".
    std::vector<std::string> replies =
        talk.run({"setProtocol 4", "setVolumeID " + std::string(31, 'a') + "%E9z"});
    theConfig.mkisofsWithUTF8 = false;
    EXPECT_EQ(replies.back(), "OK ");
    // %E9 is decoded to one character and stored as two UTF-8 bytes, numbers 32 and 33. The limit
    // of 32 has room for the first only, so the whole character goes, and the z after it too.
    EXPECT_TRUE(talk.server().getOptions().volumeID.equals(std::string(31, 'a').c_str()));
}

TEST(OptionCommands, CancelAndAcceptAnswersOutsideAWaitGetNoReply) {
    Conversation talk;
    std::vector<std::string> replies =
        talk.run({"cancel", "setAcceptEmptyCD", "setAcceptKey2 secret", "setAcceptMedium",
                  "setAcceptWithoutUserID", "CANCEL now", "noop"});
    // Seven lines go in and one reply comes out, the one for noop; run() has already taken off the
    // reply to its own quit.
    EXPECT_EQ(replies, std::vector<std::string>{"OK "});
    EXPECT_TRUE(talk.server().getOptions().acceptKey.isEmpty());
}

TEST(BurnOptionsReset, EveryFieldButProtocolAndCdTextReturnsToItsDefault) {
    BurnOptions o;
    // Version 2 differs from the value 1 a new session starts with, so a reset that touched it
    // would show. Version 1 would also spoil the flag check below: its reset turns closeCD, Joliet
    // and RockRidge on.
    o.protocolVersion = 2;
    o.cdText = true;
    o.acceptKey.assign("k");
    o.bootImage.assign("b");
    o.medium.assign("CD-R");
    o.volumeID.assign("v");
    o.writeProtectionKey.assign("w");
    o.writer.assign("1");
    o.projectFrom.assign("x");
    o.projectTo.assign("x");
    o.projectLabel.assign("x");
    o.projectContents.assign("x");
    o.copies = 3;
    o.speed = 4;
    // Pointers, because a list of plain bools would hold copies and the fields themselves would
    // not be set.
    for (bool* flag : {&o.blankTOC, &o.burnOffline, &o.closeCD, &o.DAO, &o.DVDVideo, &o.format,
                       &o.HFS, &o.hideContents, &o.Joliet, &o.laserOff, &o.overburn,
                       &o.rejectEmptyCD, &o.rejectWithoutUserID, &o.RockRidge, &o.verify})
        *flag = true;
    o.reset();
    EXPECT_EQ(o.protocolVersion, 2);
    EXPECT_TRUE(o.cdText);
    for (const String* text :
         {&o.acceptKey, &o.bootImage, &o.medium, &o.volumeID, &o.writeProtectionKey, &o.writer})
        EXPECT_TRUE(text->isEmpty()) << text->cString();
    // The project fields fall back to a dash, not to an empty string.
    for (const String* text : {&o.projectFrom, &o.projectTo, &o.projectLabel, &o.projectContents})
        EXPECT_TRUE(text->equals("-"));
    EXPECT_EQ(o.copies, 1);
    EXPECT_EQ(o.speed, 0);
    // The same fifteen flags as set above; a new flag has to be added to both lists, or this test
    // does not notice that reset() misses it.
    for (bool flag : {o.blankTOC, o.burnOffline, o.closeCD, o.DAO, o.DVDVideo, o.format, o.HFS,
                      o.hideContents, o.Joliet, o.laserOff, o.overburn, o.rejectEmptyCD,
                      o.rejectWithoutUserID, o.RockRidge, o.verify})
        EXPECT_FALSE(flag);
}

TEST(MediumType, DvdTypesNeedSupportAndAWriter) {
    for (const char* type : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD+R-DL", "DVD-R-DL",
                             "DVD-RAM", "BD-R", "BD-RE"}) {
        // No writer is configured here, so each type is refused, and the reply repeats the type
        // that was asked for.
        Conversation talk;
        EXPECT_EQ(talk.run({std::string("setMedium ") + type}).back(),
                  std::string("ERR No ") + type + " writer available!");
    }
    protocoltest::loadConfig("DVDSupport = off\n");
    {
        // The support switch is answered before a missing writer: there is none here either, yet
        // the reply differs from the one above. CD-R is not affected.
        Conversation talk;
        EXPECT_EQ(talk.run({"setMedium DVD-R", "setMedium CD-R"}),
                  (std::vector<std::string>{"ERR DVD-R support disabled!", "OK "}));
        EXPECT_TRUE(talk.server().getOptions().medium.equals("CD-R"));
    }
    // Loads the base settings again, so that the tests after this one do not run with DVDSupport
    // off.
    protocoltest::loadConfig();
}

TEST(MediumType, DvdTypesFollowTheWritersSpeeds) {
    // Speeds written straight into the writer table stand for what the drives can do. Writer 0 has
    // a CD speed only and adds nothing to the list of DVD media.
    theConfig.writers[0].speedCDR = 8;
    theConfig.writers[1].speedDVDRW = 2;
    theConfig.writers[1].speedDVDPlusRW = 4;
    theConfig.writerCount = 2;
    EXPECT_STREQ(DVDplusRW::getSupportedMedia().cString(), "DVD-RW DVD+RW");
    Conversation talk;
    std::vector<std::string> replies =
        talk.run({"setMedium DVD-RW", "setMedium DVD+RW", "setMedium DVD-R", "setMedium DVD+R"});
    // The table is cleared before the checks, as other tests expect no writer. The replies are
    // already copied out.
    theConfig.writerCount = 0;
    theConfig.writers[0] = WriterEntry{};
    theConfig.writers[1] = WriterEntry{};
    EXPECT_EQ(replies, (std::vector<std::string>{"OK ", "OK ", "ERR No DVD-R writer available!",
                                                 "ERR No DVD+R writer available!"}));
    // The two refused commands after it leave the last accepted medium in place.
    EXPECT_TRUE(talk.server().getOptions().medium.equals("DVD+RW"));
}

TEST(MediumType, BdAndDoubleLayerTypesFollowTheWritersSpeeds) {
    theConfig.writers[0].speedDVDR = 4;
    theConfig.writers[1].speedBDRE = 2;
    theConfig.writers[1].speedDVDPlusRDL = 2;
    theConfig.writerCount = 2;
    EXPECT_STREQ(DVDplusRW::getSupportedMedia().cString(), "DVD-R DVD+R-DL BD-RE");
    Conversation talk;
    std::vector<std::string> replies =
        talk.run({"setMedium BD-RE", "setMedium DVD+R-DL", "setMedium BD-R", "setMedium DVD+R"});
    theConfig.writerCount = 0;
    theConfig.writers[0] = WriterEntry{};
    theConfig.writers[1] = WriterEntry{};
    // "BD-R" is no word of "BD-RE", nor "DVD+R" of "DVD+R-DL".
    EXPECT_EQ(replies, (std::vector<std::string>{"OK ", "OK ", "ERR No BD-R writer available!",
                                                 "ERR No DVD+R writer available!"}));
    EXPECT_TRUE(talk.server().getOptions().medium.equals("DVD+R-DL"));
}

// In "DVD-RW DVD-R" the text DVD-R occurs first at position 0, inside DVD-RW, and as a word only
// at position 7, so the check must not stop at the first hit. A type that itself holds a space is
// refused even where the list contains exactly that text.
TEST(MediumType, OfferedTypesAreWholeWords) {
    struct {
        const char* media;
        const char* type;
        bool offered;
    } cases[] = {
        {"DVD-RW", "DVD-R", false},
        {"DVD-R DVD-RW", "DVD-R", true},
        {"DVD-RW DVD-R", "DVD-R", true},
        {"DVD+RW", "RW", false},
        {"DVD+RW", "+RW", false},
        {"DVD-R DVD+R", "DVD-R DVD+R", false},
        {"", "DVD-R", false},
        {"DVD+R DVD+R DVD+RW", "DVD+RW", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DVDplusRW::offersMedium(c.media, c.type), c.offered)
            << c.media << " / " << c.type;
}
