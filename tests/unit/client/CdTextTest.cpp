// The CD-TEXT qvb sends with an audio CD: the album's texts from the tracks' tags, the
// fields in ISO 8859-1, and the .inf file of a track.
#include "CdText.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(ClientCdText, FieldsAreLatin1WithoutControlsAndCut) {
    struct Case {
        std::string utf8;
        std::string field;
    } cases[] = {
        {"Caf\xC3\xA9 \xC3\x9C", "Caf\xE9 \xDC"},
        {"a\tb\nc\x7F", "a b c "},
        {"\xE2\x82\xAC 5 \xF0\x9F\x8E\xB5", "? 5 ?"},
        {"bad \xFF\xC3", "bad ??"},
        {std::string(200, 'x'), std::string(CdText::maxField, 'x')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CdText::fieldText(c.utf8), c.field) << c.utf8;
}

TEST(ClientCdText, TheAlbumComesFromTheTracks) {
    using Tags = CdText::Tags;
    // The first track with an album title supplies it, so "Album" comes from the second track in
    // the first case and "First" wins in the second. The performer is taken only when the tracks
    // agree: "Band" and "Other" leave it empty.
    struct Case {
        std::vector<Tags> tracks;
        std::string title;
        std::string performer;
    } cases[] = {
        {{Tags{{"One", "Band"}, "", ""}, Tags{{"Two", "Band"}, "Album", ""}}, "Album", "Band"},
        {{Tags{{"One", "Band"}, "First", ""}, Tags{{"Two", "Other"}, "Second", ""}}, "First", ""},
        {{Tags{{"", ""}, "", ""}}, "", ""},
    };
    for (const Case& c : cases) {
        CdText text = CdText::fromTags(c.tracks);
        EXPECT_EQ(text.album.title, c.title);
        EXPECT_EQ(text.album.performer, c.performer);
        ASSERT_EQ(text.tracks.size(), c.tracks.size());
        EXPECT_EQ(text.tracks[0].title, c.tracks[0].track.title);
    }
    EXPECT_TRUE(CdText::fromTags({Tags{}}).empty());
}

TEST(ClientCdText, TheInfFileHoldsTheGivenFields) {
    CdText text = CdText::fromTags({CdText::Tags{{"Caf\xC3\xA9 'live'", ""}, "", ""}});
    text.album.performer = "Band";
    // Empty fields get no line, quotes inside a text stay as they are, and index 0 is written as
    // track 1.
    EXPECT_EQ(text.infFile(0), "# CD-Text of track 1, written by qvb for cdrecord -useinfo\n"
                               "Albumperformer=\t'Band'\n"
                               "Tracktitle=\t'Caf\xE9 'live''\n"
                               "Tracknumber=\t1\n");
}

} // namespace
