/*
 * Collects the title and performer texts of an audio CD and writes them as one information file
 * per track. tagsOf reads a single file, and fromTags joins the results in track order and derives
 * the album's texts. The caller may then change the public fields, because infFile converts them
 * through fieldText only when it writes.
 */
#include "CdText.h"

#include <taglib/fileref.h>
#include <taglib/tag.h>

namespace {
std::string text(const TagLib::String& s) {
    return s.isEmpty() ? "" : s.to8Bit(true);
}
} // namespace

CdText::Tags CdText::tagsOf(const std::string& path) {
    Tags tags;
    // The false skips reading the audio properties, as only the tags are used.
    TagLib::FileRef file(path.c_str(), false);
    if (file.isNull() || file.tag() == nullptr)
        return tags;
    const TagLib::Tag* tag = file.tag();
    tags.track.title = text(tag->title());
    tags.track.performer = text(tag->artist());
    tags.album = text(tag->album());
    return tags;
}

CdText CdText::fromTags(const std::vector<Tags>& tracks) {
    CdText cd;
    // Stays true only while each performer equals the first one; with no tracks there is no
    // front() to read.
    bool shared = !tracks.empty();
    for (const Tags& t : tracks) {
        cd.tracks.push_back(t.track);
        if (cd.album.title.empty())
            cd.album.title = t.album;
        shared = shared && t.track.performer == tracks.front().track.performer;
    }
    if (shared)
        cd.album.performer = tracks.front().track.performer;
    return cd;
}

bool CdText::empty() const {
    if (!album.title.empty() || !album.performer.empty())
        return false;
    for (const Fields& t : tracks)
        if (!t.title.empty() || !t.performer.empty())
            return false;
    return true;
}

std::string CdText::fieldText(const std::string& utf8) {
    std::string out;
    // Each round adds exactly one byte to out, so the limit counts characters of the result, not
    // bytes of the input.
    for (size_t i = 0; i < utf8.size() && out.size() < maxField;) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        unsigned int code = c;
        size_t length = 1;
        if (c >= 0xC0 && c < 0xE0)
            length = 2, code = c & 0x1F;
        else if (c >= 0xE0 && c < 0xF0)
            length = 3, code = c & 0x0F;
        else if (c >= 0xF0 && c < 0xF8)
            length = 4, code = c & 0x07;
        // A sequence needs a proper lead byte and must not run past the end. For C3 A9 the code
        // grows from 3 to 3 << 6 | 0x29 = 0xE9.
        bool valid = c < 0x80 || (length > 1 && i + length <= utf8.size());
        for (size_t k = 1; valid && k < length; k++) {
            unsigned char next = static_cast<unsigned char>(utf8[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        if (!valid) {
            // Only the bad byte is skipped, so decoding picks up again at the next one.
            out += '?';
            i++;
            continue;
        }
        i += length;
        if (code < 0x20 || (code >= 0x7F && code < 0xA0))
            out += ' ';
        else if (code <= 0xFF)
            out += static_cast<char>(code);
        else
            out += '?';
    }
    return out;
}

std::string CdText::infFile(size_t index) const {
    const Fields none;
    // An index past the last track gives empty track fields; the album's texts are still written.
    const Fields& track = index < tracks.size() ? tracks[index] : none;
    std::string inf = "# CD-Text of track " + std::to_string(index + 1) +
                      ", written by qvb for cdrecord -useinfo\n";
    auto field = [&inf](const char* name, const std::string& value) {
        if (!value.empty())
            inf += std::string(name) + "=\t'" + fieldText(value) + "'\n";
    };
    field("Albumperformer", album.performer);
    field("Performer", track.performer);
    field("Albumtitle", album.title);
    field("Tracktitle", track.title);
    inf += "Tracknumber=\t" + std::to_string(index + 1) + "\n";
    return inf;
}
