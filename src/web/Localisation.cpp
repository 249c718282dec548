// Translated page variants, the language for the client's files and the message
// catalogues.
#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "foundation/StringBuffer.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPRequest.h"
#include "web/HTTPServer.h"
#include "web/WebFiles.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

String webDirectory() {
    return theConfig.getDirectory("httpDir");
}

// "LL" or "LL_CC" of entry i.
std::string suffix(const AcceptLanguage& languages, int i) {
    return languages.localeName(i).cString();
}

// Returns a new buffer that the caller owns and notes the file's modification time in the request,
// 0 when stat fails.
StringBuffer* loadFile(HTTPRequest& request, const std::string& requested) {
    // Links in the web tree count only when root or the server user made them.
    std::string path = resolvedThroughTrustedLinks(requested, static_cast<uid_t>(theConfig.uid));
    if (path.empty()) {
        theLog.log(2, emptyString.append(requested.c_str())
                          ->append(": a link of another user on the way, not served"));
        throw new Exception(emptyString.append("Cannot open ")->append(requested.c_str()));
    }
    struct stat info;
    request.loadedModified = stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which
    // could have been put there after the path was resolved.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A directory can be opened for reading, hence the extra test. info is filled only when stat
    // succeeded, so loadedModified has to be tested before it.
    if (fd < 0 || (request.loadedModified != 0 && S_ISDIR(info.st_mode))) {
        if (fd >= 0)
            close(fd);
        throw new Exception(emptyString.append("Cannot open ")->append(requested.c_str()));
    }
    // Only a first size for the buffer. The loop reads to the real end of the file, even if it has
    // grown since stat.
    int size = request.loadedModified != 0 ? static_cast<int>(info.st_size) : 0;
    auto* page = new StringBuffer(size + 1, 4096);
    char piece[4094];
    ssize_t n;
    while ((n = read(fd, piece, sizeof piece)) != 0) {
        if (n < 0) {
            // A signal interrupted the call before any data came, so the read is repeated.
            if (errno == EINTR)
                continue;
            break;
        }
        page->append(piece, static_cast<int>(n));
    }
    close(fd);
    return page;
}

// One message catalogue: the first line of a key decides.
using Catalogue = std::unordered_map<std::string, std::string>;

// Each entry is "key = value", and a value may run over several lines. The line "Yes = J\"
// followed by the line "a" gives the key "Yes" and the value "Ja".
void parseCatalogue(const std::string& text, Catalogue& catalogue) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        size_t equals = text.find('=', at);
        // The search for "=" does not stop at the line end; a hit behind it belongs to a later
        // line, so this line has no key and is skipped.
        if (equals == std::string::npos || equals > end) {
            at = end + 1;
            continue;
        }
        size_t keyEnd = equals;
        // Blanks around the "=" are dropped, while blanks before the key and at the end of the
        // value are kept.
        while (keyEnd > at && (text[keyEnd - 1] == ' ' || text[keyEnd - 1] == '\t'))
            keyEnd--;
        std::string key = text.substr(at, keyEnd - at);
        size_t valueStart = equals + 1;
        while (valueStart < end && (text[valueStart] == ' ' || text[valueStart] == '\t'))
            valueStart++;
        std::string value;
        size_t lineStart = valueStart;
        for (;;) {
            std::string line = text.substr(lineStart, end - lineStart);
            // The CR goes first, otherwise the backslash of a CR LF line would not be seen as its
            // last character.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty() || line.back() != '\\') {
                value += line;
                break;
            }
            // A backslash at the end continues on the next line, unless that is empty.
            line.pop_back();
            value += line;
            lineStart = end + 1;
            if (lineStart >= text.size())
                break;
            // end moves along with the continued lines, so the outer loop resumes behind the last
            // of them.
            end = text.find('\n', lineStart);
            if (end == std::string::npos)
                end = text.size();
            if (end == lineStart || (end == lineStart + 1 && text[lineStart] == '\r'))
                break;
        }
        // emplace leaves an existing key alone, which is what makes the first line win; an
        // assignment would let the last one win. A line that starts with "=" has no key and is
        // dropped.
        if (!key.empty())
            catalogue.emplace(std::move(key), std::move(value));
        at = end + 1;
    }
}

// Adds the catalogue at the end of the list, so the order of the calls is the order of preference.
// A missing file is normal and only gives false; any other failure throws.
bool readCatalogue(const std::string& path, std::vector<Catalogue>& catalogues) {
    std::string text;
    if (!readWholeFile(path.c_str(), text)) {
        // errno must be looked at before any other call can change it.
        if (errno == ENOENT)
            return false;
        throw new Exception(emptyString.append("Cannot open ")->append(path.c_str()));
    }
    catalogues.emplace_back();
    parseCatalogue(text, catalogues.back());
    return true;
}
} // namespace

StringBuffer* HTTPServer::loadLocalized(HTTPRequest& request, const char* path,
                                        bool missingIsEmpty) {
    std::string name = path;
    // The language part belongs to the file name: a dot in a directory name is no suffix.
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.rfind('.');
    // Position of the suffix dot, or the end of the name if there is none: "/a.b/page" has its
    // only dot before the file name, so d is 9, its length.
    size_t d = dot == std::string::npos || dot < base ? name.size() : dot;
    // A name such as "page_de.html" asks for one variant, so the client's languages are not
    // consulted. Any two characters after the underscore count. d is unsigned, and d > 2 keeps d -
    // 3 from wrapping around.
    if (d > 2 && d - 3 >= base && name[d - 3] == '_') {
        // NAME_en.EXT stands for the untranslated NAME.EXT.
        size_t en = name.find("_en.");
        // Removes "_en" and leaves the dot: "page_en.html" becomes "page.html". A real "_en" file
        // takes precedence.
        if (!pathExists(name) && en != std::string::npos)
            name.erase(en, 3);
        if (missingIsEmpty && !pathExists(name))
            return new StringBuffer();
        return loadFile(request, name);
    }
    const AcceptLanguage& languages = request.getLanguages();
    for (int i = 0; i < languages.getCount(); i++) {
        // "/index.html" with the entry de_CH is tried as "/index_de_CH.html".
        std::string candidate = name.substr(0, d) + "_" + suffix(languages, i) + name.substr(d);
        if (pathExists(candidate))
            return loadFile(request, candidate);
        const AcceptLanguage::Entry& entry = languages.get(i);
        // The file without a language part counts as English. It is taken at the place of "en" in
        // the list, so a translation into a language the client likes less does not win over it.
        if (entry.language[0] == 'e' && entry.language[1] == 'n' && !entry.hasCountry() &&
            pathExists(name))
            return loadFile(request, name);
    }
    if (missingIsEmpty && !pathExists(name))
        return new StringBuffer();
    // No variant fits; a file that does not exist throws here.
    return loadFile(request, name);
}

// The first language that has a message file wins. When none has one, the request's language and
// country stay as they were.
void HTTPServer::chooseLanguage(HTTPRequest& request) {
    std::string dir = std::string(webDirectory().cString()) + "/Pellandrimox/i18n/Messages_";
    const AcceptLanguage& languages = request.getLanguages();
    for (int i = 0; i < languages.getCount(); i++) {
        if (!pathExists(dir + suffix(languages, i) + ".properties"))
            continue;
        const AcceptLanguage::Entry& entry = languages.get(i);
        // The two letters are copied to add the terminating null that assign needs.
        char language[3] = {entry.language[0], entry.language[1], 0};
        char country[3] = {entry.country[0], entry.country[1], 0};
        request.language.assign(language);
        request.country.assign(entry.hasCountry() ? country : "");
        return;
    }
}

void HTTPServer::translate(const AcceptLanguage& languages, StringBuffer& page) {
    static const char open[] = "<i18n>";
    static const char close[] = "</i18n>";
    const char* data = page.data();
    int length = page.length();
    // Pages without a marker return here, before any catalogue is read. The searches go by length,
    // and "sizeof open - 1" leaves out the terminating null.
    const void* first = memmem(data, static_cast<size_t>(length), open, sizeof open - 1);
    if (first == nullptr)
        return;

    std::string dir = std::string(webDirectory().cString()) + "/messages";
    std::vector<Catalogue> catalogues;
    for (int i = 0; i < languages.getCount(); i++) {
        readCatalogue(dir + "_" + suffix(languages, i), catalogues);
        const AcceptLanguage::Entry& entry = languages.get(i);
        // The pages are written in English: languages the client likes less do not count.
        if (entry.language[0] == 'e' && entry.language[1] == 'n' && !entry.hasCountry())
            break;
    }
    // The catalogue without a language comes last, so it is used only for texts that the others
    // lack.
    readCatalogue(dir, catalogues);

    // One pass that copies the page and translates as it goes.
    std::string out;
    out.reserve(static_cast<size_t>(length) + 256);
    int at = 0;
    // At most 1000 texts are translated; what follows is copied as it stands, tags included.
    for (int count = 0; count < 1000; count++) {
        const char* found = static_cast<const char*>(
            memmem(data + at, static_cast<size_t>(length - at), open, sizeof open - 1));
        if (found == nullptr)
            break;
        int start = static_cast<int>(found - data);
        out.append(data + at, static_cast<size_t>(start - at));
        // For "A <i18n>Yes</i18n>!" start is 2 and at becomes 8. The closing tag is found at 11,
        // and at moves on to 18, the "!".
        at = start + static_cast<int>(sizeof open - 1);
        const char* end = static_cast<const char*>(
            memmem(data + at, static_cast<size_t>(length - at), close, sizeof close - 1));
        // An opening tag without a closing one is dropped, and the text behind it is copied
        // unchanged.
        if (end == nullptr)
            break;
        std::string text(data + at, static_cast<size_t>(end - (data + at)));
        at = static_cast<int>(end - data) + static_cast<int>(sizeof close - 1);
        const std::string* translation = nullptr;
        for (const Catalogue& catalogue : catalogues) {
            auto hit = catalogue.find(text);
            if (hit != catalogue.end()) {
                translation = &hit->second;
                break;
            }
        }
        // A text that no catalogue knows stays in English; the tags disappear in either case.
        out += translation != nullptr ? *translation : text;
    }
    out.append(data + at, static_cast<size_t>(length - at));
    // data points into the page, so it may be cleared only after the last piece has been copied to
    // out.
    page.clear();
    page.append(out.data(), static_cast<int>(out.size()));
}
