// Page serving: files, directories and template pages of the web directory.
#include "config/Config.h"
#include "config/ConfigItem.h"
#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/Html.h"
#include "foundation/Log.h"
#include "foundation/Path.h"
#include "foundation/PrintWriter.h"
#include "foundation/Socket.h"
#include "foundation/StringBuffer.h"
#include "protocol/Server.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "web/WebFiles.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Upper limit for the rows of a directory listing, applied after sorting.
constexpr int maxDirectoryEntries = 400;

// A lone "/" stays, since stripping it would turn the root directory into an empty path; "/a//"
// becomes "/a".
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// For markers that include the slash after them: "/etc/x", "/etc/x/" and "/etc/x//" all give
// "/etc/x/", and the root stays a single "/".
std::string withOneSlash(const char* dir) {
    std::string path = withoutTrailingSlashes(dir);
    if (path != "/")
        path += '/';
    return path;
}

// Makes a copy, which formFields() and itemValues() need because they clear the buffer before they
// write the result back.
std::string text(const StringBuffer& buffer) {
    return std::string(buffer.data(), static_cast<size_t>(buffer.length()));
}

// A listing of the directory that holds the page.
std::string directoryListing(const std::string& dir, const String& uri) {
    // The URI names the page inside the directory, so the heading drops what follows the last
    // slash: "/doc/toc.html" is shown as "/doc/".
    std::string shown = uri.cString();
    shown.erase(shown.rfind('/') + 1);
    std::string html = "<h1>Directory " + htmlEscape(shown.c_str()) +
                       "</h1>\n<table>\n<tr><th><i18n>Name</i18n></th>"
                       "<th><i18n>Size</i18n></th><th><i18n>Date</i18n></th></tr>\n";
    std::vector<std::string> names;
    // A directory that cannot be opened gives a table with just its heading row, not an error.
    if (DIR* d = opendir(dir.c_str())) {
        // Leaves out the directory itself and toc.html, the index page that carries a listing. The
        // ".." entry stays and serves as the link to the parent.
        while (dirent* entry = readdir(d)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "toc.html") != 0)
                names.emplace_back(entry->d_name);
        }
        closedir(d);
    }
    // Sorting has to precede the cut: readdir() returns names in no useful order, and this way the
    // first 400 in byte order remain.
    std::sort(names.begin(), names.end());
    if (names.size() > maxDirectoryEntries)
        names.resize(maxDirectoryEntries);
    for (const std::string& name : names) {
        struct stat info;
        // Entries that vanished since readdir(), or links that lead nowhere, lose their row while
        // the rest of the listing goes on.
        if (stat((dir + "/" + name).c_str(), &info) != 0)
            continue;
        // The slash goes into the link as well as the text, which spares the browser the redirect
        // that answer() sends for a directory without one.
        std::string shownName = htmlEscape(name.c_str()) + (S_ISDIR(info.st_mode) ? "/" : "");
        html += "<tr><td><a href=\"" + shownName + "\">" + shownName +
                "</a></td><td align=\"right\">" +
                std::to_string(static_cast<long long>(info.st_size)) + "</td><td align=\"right\">" +
                HTTPServer::localDateText(info.st_mtime).cString() + "</td></tr>\n";
    }
    html += "</table>\n";
    return html;
}

// The configuration error box shown with the header of every page.
std::string errorBox(const String& uri) {
    // Gives an empty string when there is no error text, so callers can append the result without
    // a test. Errors are shown in red, anything below errorLevelError in yellow.
    String errorText, errorHelp;
    int level = 0;
    theConfig.getError(errorText, errorHelp, level);
    if (errorText.isEmpty())
        return "";
    bool error = level >= Config::errorLevelError;
    std::string box = std::string("<table bgcolor=") + (error ? "\"#FF8080\"" : "\"#FFFF80\"") +
                      " cellspacing=5 width=\"100%\">\n<tr><td><b>Server Configuration " +
                      (error ? "Error" : "Warning") + "</b></td></tr>\n<tr><td>" +
                      errorText.cString();
    // Pages under /config/error already explain the problem, so they get the box without a link to
    // themselves.
    if (!uri.startsWith("/config/error")) {
        // The help is either an address or a text. An address is linked directly; for a text the
        // link leads to the help page, where configurationMarkers() can put it at its marker.
        const char* target = errorHelp.startsWith("/") || errorHelp.startsWith("http://")
                                 ? errorHelp.cString()
                                 : "/config/error/help.html";
        box += std::string("&nbsp;&nbsp;<a href=\"") + target + "\"><i18n>Solve</i18n>...</a>";
    }
    box += "</td></tr>\n</table>\n<br>\n";
    return box;
}

// The note that a translated page is older than its original.
std::string translationBox(const String& path) {
    // Derives the original's name from the requested file: "/web/status.html" gives a link to
    // "status_en.html", relative to the page's own directory.
    std::string name = path.cString();
    name.erase(0, name.rfind('/') + 1);
    // The search starts at 1 so that a leading dot does not count as the start of an extension.
    size_t dot = name.find('.', 1);
    if (name.size() < 2 || dot == std::string::npos)
        return "";
    size_t last = name.rfind('.');
    std::string original = name.substr(0, last) + "_en" + name.substr(last);
    return "<table bgcolor=\"#FFC0C0\" cellspacing=5 width=\"100%\">\n<tr><td><b>"
           "<i18n>Translation outdated</i18n>. <i18n>Compare with the</i18n> <a href=\"" +
           htmlEscape(original.c_str()) +
           "\"><i18n>original</i18n></a></td></tr>\n</table>\n<br>\n";
}

// toString() hands over a new String, which the unique_ptr frees once its text is copied.
std::string editorValueText(const ConfigItem* item) {
    std::unique_ptr<String> value(item->editorValue()->toString());
    return value->cString();
}

// The cast is unchecked: call this only for an item whose isBoolean() is true, as formFields()
// does.
bool editorBoolean(const ConfigItem* item) {
    return static_cast<const Boolean*>(item->editorValue())->booleanValue();
}

// "<!-- SELECTitem -->", "<!-- booleanItem -->" and "<!-- itemError -->" in a
// configuration page; other comments stay.
void formFields(StringBuffer& page) {
    // Builds the new page in out and swaps it in at the end. At the top of each round, everything
    // before "at" has already been copied or replaced.
    std::string out;
    const std::string in = text(page);
    size_t at = 0;
    for (;;) {
        size_t open = in.find("<!-- ", at);
        if (open == std::string::npos)
            break;
        size_t close = in.find(" -->", open + 5);
        // The distance includes the five opening characters, so names of up to 34 characters
        // qualify. For a longer comment just its opening is copied and the search goes on inside
        // it, so a marker within a commented-out block is still found.
        if (close == std::string::npos || close - open >= 40) {
            out.append(in, at, open + 5 - at);
            at = open + 5;
            continue;
        }
        std::string name = in.substr(open + 5, close - open - 5);
        size_t after = close + 4;
        std::string field;
        bool replaced = false;
        if (name.rfind("SELECT", 0) == 0) {
            // If no such item exists, the comment stays on the page as it was.
            if (ConfigItem* item = theConfig.findItem(name.c_str() + 6)) {
                static const char* const labels[] = {
                    "<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
                    "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>"};
                // The setting is stored as a number from 0 to 3 and compared as text; 2, for
                // example, selects "Option (on)". Any other value leaves no option selected.
                std::string value = editorValueText(item);
                std::string itemName = name.substr(6);
                field = "<select name=\"" + itemName + "\" size=\"1\">\n";
                for (int n = 0; n < 4; n++)
                    field += std::string("\t<option ") +
                             (value == std::to_string(n) ? "selected " : "") + "value=\"" +
                             std::to_string(n) + "\">" + labels[n] + "</option>\n";
                field += "</select>";
                replaced = true;
            }
        } else if (ConfigItem* item = theConfig.findItem(name.c_str());
                   item != nullptr && item->isBoolean()) {
            bool checked = editorBoolean(item);
            // This box shows a flag of the configuration itself and not the item's editor value.
            if (name == "useUTF8") {
                checked = theConfig.mkisofsWithUTF8;
                theLog.log(5, emptyString.append("mkisofsWithUTF8=")->append(checked ? 1 : 0));
            }
            // Browsers send nothing for an unchecked box. The hidden field of the same name ahead
            // of it makes sure "off" arrives; a checked box sends "off" and then "on".
            field = "<input type=\"hidden\" name=\"" + name +
                    "\" value=\"off\"><input type=\"checkbox\" name=\"" + name + "\" value=\"on\"" +
                    (checked ? " checked=\"checked\"" : "") + "> " + name;
            replaced = true;
        } else if (name.size() > 5 && name.compare(name.size() - 5, 5, "Error") == 0) {
            // For example, "portNoError" shows the message of the item portNo. A name without an
            // item behind it throws, and the page keeps its old content because nothing has been
            // written back yet.
            std::string itemName = name.substr(0, name.size() - 5);
            ConfigItem* owner = theConfig.findItem(itemName.c_str());
            if (owner == nullptr)
                throw new Exception(
                    emptyString.append(itemName.c_str())->append(" does not exist"));
            field = owner->message.cString();
            replaced = true;
        }
        if (replaced) {
            out.append(in, at, open - at);
            out += field;
        } else {
            // Any other comment is copied whole, since later steps may still look for it.
            out.append(in, at, after - at);
        }
        at = after;
    }
    out.append(in, at, std::string::npos);
    page.clear();
    page.append(out.data(), static_cast<int>(out.size()));
}

// "@item@" on a configuration page: the item's editor value.
void itemValues(StringBuffer& page) {
    // Replaces pairs of "@" around an item name in one pass, so a value that itself contains such
    // a pair is not expanded again.
    std::string out;
    const std::string in = text(page);
    size_t at = 0;
    for (;;) {
        size_t first = in.find('@', at);
        if (first == std::string::npos)
            break;
        size_t second = in.find('@', first + 1);
        if (second == std::string::npos)
            break;
        std::string name = in.substr(first + 1, second - first - 1);
        // The distance counts the opening sign, so names of up to 22 characters are looked up.
        // Anything longer is taken for ordinary text and is not logged either.
        ConfigItem* item = second - first <= 23 ? theConfig.findItem(name.c_str()) : nullptr;
        if (item == nullptr) {
            if (second - first <= 23)
                theLog.logCategory("HTTPServer::serve", "replace error: %s does not exist",
                                   name.c_str());
            // Unknown names keep both signs, which is what lets markers such as @SERVER@ survive
            // until templateMarkers() fills them in.
            out.append(in, at, second + 1 - at);
            at = second + 1;
            continue;
        }
        out.append(in, at, first - at);
        // The editor shows what a post put there, before its password was checked.
        out += htmlEscape(editorValueText(item).c_str());
        at = second + 1;
    }
    out.append(in, at, std::string::npos);
    page.clear();
    page.append(out.data(), static_cast<int>(out.size()));
}
} // namespace

// Replaces every occurrence of the marker and leaves the page alone when there is none. Inserted
// text is not searched again, so a replacement may contain its own marker, as the refresh tag in
// templateMarkers() does.
void HTTPServer::replace(StringBuffer& page, const char* marker, const char* replacement) {
    size_t markerLength = strlen(marker);
    const char* data = page.data();
    size_t length = static_cast<size_t>(page.length());
    const char* found = static_cast<const char*>(memmem(data, length, marker, markerLength));
    // An empty marker would match everywhere without moving on, so it has to be ruled out before
    // the loop.
    if (found == nullptr || markerLength == 0)
        return;
    size_t replacementLength = strlen(replacement);
    std::string out;
    out.reserve(length + replacementLength);
    size_t at = 0;
    while (found != nullptr) {
        size_t start = static_cast<size_t>(found - data);
        out.append(data + at, start - at);
        out.append(replacement, replacementLength);
        at = start + markerLength;
        // Logs the page length as it stands after this replacement: a page of 100 bytes, with a
        // marker of 10 replaced by 4, gives 94.
        theLog.logCategory("HTTPServer::replace", "%d", static_cast<int>(out.size() + length - at));
        found = static_cast<const char*>(memmem(data + at, length - at, marker, markerLength));
    }
    out.append(data + at, length - at);
    // data points into the page, so the buffer may be cleared only now that out is complete.
    page.clear();
    page.append(out.data(), static_cast<int>(out.size()));
}

// Pads but does not cut: 7 at width 2 gives "07", while 2024 at width 2 stays "2024".
String HTTPServer::zeroPad(int number, int width) {
    std::string digits = std::to_string(number);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    return String(digits.c_str());
}

// A time of 0 stands for "now". The result looks like "20240131 09:05:07", in the server's local
// time.
String HTTPServer::localDateText(time_t t) {
    if (t == 0)
        t = time(nullptr);
    struct tm local;
    localtime_r(&t, &local);
    char text[80];
    snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return String(text);
}

// Building the answer is kept apart from sending it, so HEAD and GET go through the same steps and
// differ only in what sendAnswer() writes.
void HTTPServer::serve(HTTPRequest& request, PrintWriter& out, bool posted, bool support) {
    HTTPResponse response;
    answer(request, response, posted, support);
    sendAnswer(request, response, out);
}

void HTTPServer::sendAnswer(const HTTPRequest& request, HTTPResponse& response, PrintWriter& out) {
    if (request.getMethod().equalsIgnoreCase("HEAD"))
        response.sendHeader(out);
    else
        response.send(out);
    logAccess(request, response);
}

// Turns the URI into a file path and then into a redirect, a plain file or a filled-in template.
// The numbered steps work on one local copy of the URI, which they may rewrite, so later steps see
// the page actually chosen and not the one asked for.
void HTTPServer::answer(HTTPRequest& request, HTTPResponse& response, bool posted, bool support) {
    String uri = request.getURI();

    // 1. The refresh interval of the status page.
    int interval = 0;
    if (uri.startsWith("/status.html?interval=")) {
        // Digits only, and few enough that the number stays a number of seconds.
        for (const char* p = uri.cString() + 22; *p >= '0' && *p <= '9' && interval < 100000; p++)
            interval = interval * 10 + (*p - '0');
        // The query has to go, or the path built below would name a file that does not exist.
        // Without digits the interval stays 0 and no refresh is inserted; "1234567" stops at
        // 123456.
        uri.assign("/status.html");
    }
    // 2. Descriptor arguments.
    takeJnlpArguments(socket->peerName().cString(), uri);

    // 3. One web tree per host name, when there is one.
    String webDir = theConfig.getDirectory("httpDir");
    std::string rootPath = webDir.cString();
    const String& host = request.getHost();
    // The host comes from the request. These tests hold it to a single directory name below
    // httpDir, and without such a directory the common tree is used.
    if (!host.isEmpty() && host.indexOf("/") < 0 && !host.equals(".") && !host.equals("..") &&
        isDirectoryPath(rootPath + "/" + host.cString()))
        rootPath += std::string("/") + host.cString();
    String root(rootPath.c_str());

    // 4. Directories: their index page.
    std::string path = withoutTrailingSlashes(rootPath + "/" + uri.cString());
    if (isDirectoryPath(path)) {
        // Relative links on the index page resolve against the last slash, so the browser must
        // first be sent to the address that ends in one.
        if (!uri.endsWith("/")) {
            response.moved((std::string(uri.cString()) + "/").c_str());
            return;
        }
        // When neither index exists the name is still index.html, because the next step turns a
        // missing "/index.html" into the status page.
        const char* index = pathExists(path + "/index.html") ? "index.html"
                            : pathExists(path + "/toc.html") ? "toc.html"
                                                             : "index.html";
        uri.assign((std::string(uri.cString()) + index).c_str());
        path = withoutTrailingSlashes(rootPath + "/" + uri.cString());
    }

    // 5. Missing pages with a meaning.
    if (!pathExists(path)) {
        if (uri.equals("/index.html")) {
            uri.assign("/status.html");
            path = rootPath + "/status.html";
        } else if (uri.startsWith("/Pellandrimox/doc/")) {
            // Only reached when the file is not in the web tree, so a local copy of the
            // documentation takes precedence over the redirect.
            response.moved((std::string(documentationBase) + uri.cString()).c_str());
            return;
        }
    }

    String pathText(path.c_str());
    bool jnlp = pathText.endsWith(".jnlp");
    // The ending alone decides: these three kinds are templates, and anything else is sent as a
    // file, with If-Modified-Since taken into account.
    if (!pathText.endsWith(".html") && !pathText.endsWith(".htm") && !jnlp) {
        // 6. Plain files.
        response.setFile(path.c_str(), request.getIfModifiedSince());
        if (request.getIfModifiedSince() != 0)
            theLog.logCategory("HTTPRequest2", "ifModifiedSince = %s",
                               localDateText(request.getIfModifiedSince()).cString());
    } else {
        // 7. Template pages, in the best translation there is.
        struct stat info;
        // The time of the page as requested, to be compared with that of the version loaded. If
        // the file cannot be read, 0 keeps the page from being called outdated.
        time_t pathModified = stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
        std::unique_ptr<StringBuffer> page(loadLocalized(request, path.c_str()));
        // Taken right after the page is loaded, because the steps below call loadLocalized() with
        // the same request for menus, headers and footers.
        bool upToDate = request.loadedModified >= pathModified;

        // 8. Page-specific content.
        pageContent(request, *page, uri);
        // 9. Configuration pages.
        if (uri.startsWith("/config/") || support)
            configurationMarkers(request, *page, root, posted);
        // 10. Every template.
        request.setURI(uri.cString());
        // Reads the URI back from the request, which is why the final one was stored there just
        // before. It must follow the two content steps, as it translates the text they inserted
        // and fills in its markers.
        templateMarkers(request, *page, root, pathText, upToDate, interval);
        // Comes last, so the arguments are not searched for markers or translated.
        if (jnlp)
            insertJnlpArguments(socket->peerName().cString(), *page);
        // 11.
        response.setBody(*page, jnlp ? "application/x-java-jnlp-file" : "text/html");
    }
}

// Fills in what configuration pages have beyond other templates. Parts loaded from files go in
// first, so the item markers they contain are resolved by the two passes at the end.
void HTTPServer::configurationMarkers(HTTPRequest& request, StringBuffer& page, const String& root,
                                      bool posted) {
    String errorText, errorHelp;
    int level = 0;
    theConfig.getError(errorText, errorHelp, level);
    if (!errorHelp.isEmpty()) {
        StringBuffer help(errorHelp.cString());
        // Square brackets in a help text mark an example, which is set off in a grey box.
        replace(help, "[", "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
        replace(help, "]", "\n</tr></td></table>\n");
        if (help.length() > 0)
            replace(page, "<!-- firstErrorHelp -->", String(help));
    }
    std::string dir = root.cString();
    std::unique_ptr<StringBuffer> menu(
        loadLocalized(request, (dir + "/config/menu").c_str(), true));
    // When nothing was loaded the marker stays, which a browser does not show as it is a comment.
    if (menu->length() > 0)
        replace(page, "<!-- menu -->", String(*menu));
    // Done only in the answer to a post, so merely viewing the page does not take the collected
    // text out of the log.
    if (posted && pageContains(page, "<!-- log -->")) {
        std::unique_ptr<String> log(theLog.takeSupportText());
        replace(page, "<!-- log -->", htmlEscape(log->cString()).c_str());
    }
    std::unique_ptr<StringBuffer> writeBox(
        loadLocalized(request, (dir + "/config/writeBox").c_str(), true));
    if (writeBox->length() > 0)
        replace(page, "<!-- writeBox -->", String(*writeBox));
    // The answer to a post that was taken says so where the form is.
    if (pageContains(page, "<!-- written -->"))
        replace(page, "<!-- written -->",
                posted ? ("<p class=\"written\"><i18n>Written to</i18n> <code>" +
                          htmlEscape(theConfig.configFile.cString()) + "</code>.</p>")
                             .c_str()
                       : "");
    // The writers' table has to be in place before the item passes, which then cover it too. The
    // group and user come before itemValues() as well, or it would look them up as items.
    editorWriters(page);
    replace(page, "@GROUP@", theConfig.group);
    replace(page, "@USER@", theConfig.user);
    // Runs before formFields(), so the messages and fields which that inserts are not searched for
    // item values.
    itemValues(page);
    formFields(page);
}

// Applies the site-wide parts and markers in a fixed order: first the pieces that bring further
// markers, then the values, then the translation, and last the date and time. A marker inside an
// inserted piece is resolved only if its step comes later.
void HTTPServer::templateMarkers(HTTPRequest& request, StringBuffer& page, const String& root,
                                 const String& path, bool upToDate, int interval) {
    std::string dir = root.cString();
    const String& uri = request.getURI();
    // 1.
    if (pageContains(page, "<!-- directory -->")) {
        // The listing covers the directory of the page file, while the heading is taken from the
        // URI.
        std::string pagePath = path.cString();
        replace(page, "<!-- directory -->",
                directoryListing(pagePath.substr(0, pagePath.rfind('/')), uri).c_str());
    }
    // 2.
    if (pageContains(page, "<head>")) {
        // The loaded part replaces the tag itself, so it has to bring its own head tag, or the
        // refresh below finds no place.
        std::unique_ptr<StringBuffer> head(loadLocalized(request, (dir + "/head").c_str(), true));
        if (head->length() > 0)
            replace(page, "<head>", String(*head));
        if (interval >= 1) {
            // An interval of 30 reloads after 30 seconds and passes 30 on in the address, so the
            // page keeps refreshing. The server and port markers in it are filled in by later
            // steps.
            std::string n = std::to_string(interval);
            replace(page, "<head>",
                    ("<head>\n<meta http-equiv=\"Refresh\" content=\"" + n +
                     "; url=http://@SERVER@:@PORT@/status.html?interval=" + n + "\">")
                        .c_str());
        }
    }
    // 3.
    replace(page, "href=\"/default.css\"",
            ("href=\"" + htmlEscape(theConfig.getActiveValue("CSSFile").cString()) + "\"").c_str());
    // 4.
    if (pageContains(page, "<body>")) {
        std::unique_ptr<StringBuffer> header(
            loadLocalized(request, (dir + "/header").c_str(), true));
        if (header->length() > 0) {
            // The status page that shows the whole error box needs no second one.
            bool ownBox = pageContains(page, "<section class=\"card config-error\">");
            // Header, error box and translation note go in as one piece in place of the body tag,
            // so the boxes stand below the header. The header must contain the body tag itself.
            std::string body = text(*header) + (ownBox ? std::string() : errorBox(uri));
            if (!upToDate)
                body += translationBox(path);
            replace(page, "<body>", body.c_str());
        }
        // Takes the place of the closing body tag, which the footer therefore has to supply.
        std::unique_ptr<StringBuffer> footer(
            loadLocalized(request, (dir + "/footer").c_str(), true));
        if (footer->length() > 0)
            replace(page, "</body>", String(*footer));
    }
    // 5.
    replace(page, "@AUTHOR@", author);
    replace(page, "@AUTHORHOME@", authorHome);
    // 6.
    replace(page, "@CONFIGDIR@/", withOneSlash(theConfig.configDir.cString()).c_str());
    // The marker includes the slash, and withOneSlash() supplies exactly one, however the
    // directory is written in the configuration.
    replace(page, "@HTTPDIR@/",
            withOneSlash(theConfig.getActiveValue("httpDir").cString()).c_str());
    // 7.
    String logo = theConfig.getActiveValue("logoURL");
    if (!logo.isEmpty())
        replace(page, "<!-- logo -->",
                ("<img align=\"right\" src=\"" + htmlEscape(logo.cString()) + "\" alt=\"Logo\">")
                    .c_str());
    // 8.
    if (pageContains(page, "@LANGUAGE@")) {
        // The language is worked out only for pages that show it, and has to be chosen before the
        // two fields are read.
        chooseLanguage(request);
        replace(page, "@LANGUAGE@", request.language);
        replace(page, "@COUNTRY@", request.country);
    }
    // 9.
    if (pageContains(page, "@LOCALES@")) {
        // Lists the locales the client accepts, in the order the request holds them, separated by
        // commas.
        std::string locales;
        const AcceptLanguage& languages = request.getLanguages();
        for (int i = 0; i < languages.getCount(); i++) {
            if (i > 0)
                locales += ", ";
            locales += languages.localeName(i).cString();
        }
        replace(page, "@LOCALES@", locales.c_str());
    }
    // Over https the page's links to this server keep the scheme: a status page that
    // reloads itself, or the logo, must not fall back to plain http.
    if (socket != nullptr && !socket->writesDescriptor())
        replace(page, "http://@SERVER@:@PORT@", "https://@SERVER@:@PORT@");
    // 10. The client names the host: it is text, never markup.
    if (!request.getHost().isEmpty())
        replace(page, "@SERVER@", htmlEscape(request.getHost().cString()).c_str());
    // 11.
    replace(page, "@PORT@",
            std::to_string(static_cast<uint16_t>(theConfig.getActiveInt("portNo"))).c_str());
    // 12.
    replace(page, "@PRODUCT@", "QVBserver");
    replace(page, "@PROJECTHOME@", projectHome);
    // 13.
    replace(page, "@StringBufferExisting@", std::to_string(StringBuffer::liveCount()).c_str());
    // This counts all buffers ever made, the line above those alive now; a live count that keeps
    // growing from view to view points to buffers that are not freed.
    replace(page, "@StringBufferNo@", std::to_string(StringBuffer::totalCount()).c_str());
    // 14.
    replace(page, "@VERSION@", QVB_VERSION);
    // 15.
    translate(request.getLanguages(), page);
    // 16, 17.
    time_t now = time(nullptr);
    // One reading serves both the date and the clock, so they cannot fall on different sides of
    // midnight.
    struct tm local;
    localtime_r(&now, &local);
    // The day marker decides for all three: a page with just a year or month marker keeps it
    // unfilled.
    if (pageContains(page, "<dd/>")) {
        // tm_year counts from 1900 and tm_mon from 0, hence the additions: 124 and 0 give 2024 and
        // 01.
        replace(page, "<yyyy/>", zeroPad(local.tm_year + 1900, 4));
        replace(page, "<mm/>", zeroPad(local.tm_mon + 1, 2));
        replace(page, "<dd/>", zeroPad(local.tm_mday, 2));
    }
    if (pageContains(page, "<time/>")) {
        std::string clock = std::string(zeroPad(local.tm_hour, 2).cString()) + ":" +
                            zeroPad(local.tm_min, 2).cString() + ":" +
                            zeroPad(local.tm_sec, 2).cString();
        replace(page, "<time/>", clock.c_str());
    }
    // 18. Pages that say they are UTF-8 get the one Latin-1 letter the texts use in UTF-8.
    if (pageContains(page, "utf-8"))
        replace(page, "\xF6", "\xC3\xB6");
}
