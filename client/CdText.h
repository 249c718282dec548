#pragma once

#include <string>
#include <vector>

// The CD-TEXT of an audio CD: the album's title and performer and those of each track,
// taken from the files' tags (ID3 for MP3, Vorbis comments for Ogg) and overridden by
// the command line. The server records it from one ".inf" file per track in the form
// cdrecord reads with "-text -useinfo".
class CdText {
public:
    struct Fields {
        std::string title;
        std::string performer;
    };
    struct Tags {
        Fields track;
        std::string album;
        std::string albumPerformer;
    };

    // The tags of an audio file; empty fields when it has none or cannot be read.
    static Tags tagsOf(const std::string& path);

    // The album's and the tracks' texts from the tags of the tracks in their order:
    // the album title of the first track that names one, and as album performer the
    // performer that every track shares, if they share one.
    static CdText fromTags(const std::vector<Tags>& tracks);

    // Whether any text is there at all (then every track gets its .inf file).
    bool empty() const;
    // The .inf file of track `index` (from 0).
    std::string infFile(size_t index) const;

    // Texts as a CD-TEXT field holds them: ISO 8859-1 (what cannot be written so becomes
    // "?"), no control characters, at most `maxField` characters.
    static constexpr size_t maxField = 160;
    static std::string fieldText(const std::string& utf8);

    Fields album;
    std::vector<Fields> tracks;
};
