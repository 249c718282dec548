// Translated variants, the language of the client's files, catalogues, and the text
// helpers of page serving, on a small web directory.
#include "config/Config.h"
#include "foundation/BufferInputStream.h"
#include "foundation/Exception.h"
#include "foundation/StringBuffer.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"

#include "support/TestInstallation.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utime.h>

namespace {

// Writes page variants and message catalogues into a temporary web directory and checks what the
// page-serving helpers make of them. request() turns a list of languages into a parsed
// HTTPRequest; load() and translated() pass that request or its languages to HTTPServer and return
// the result as a plain string. SetUp has to set httpDir first, because translate() and
// chooseLanguage() are given no path. The PageText tests and the test of MIME types work on
// literals and need no directory.
class Localisation : public ::testing::Test {
protected:
    void SetUp() override {
        // A dot in the directory names must not be taken for a file suffix.
        installation.configure("httpDir = " + web() + "\n");
    }

    std::string web() const { return installation.file("web.root"); }
    // A time of 0 leaves the file with the time of writing, so a file dated at the epoch needs a
    // utime() call of its own.
    void put(const std::string& name, const std::string& content, time_t modified = 0) {
        installation.write("web.root/" + name, content);
        if (modified != 0) {
            utimbuf times{modified, modified};
            utime((web() + "/" + name).c_str(), &times);
        }
    }

    // The text and the stream are members because the request works on a raw pointer to the
    // stream, which must outlive this function. A further call replaces both, so finish with one
    // request before making the next.
    std::unique_ptr<HTTPRequest> request(const std::string& acceptLanguage) {
        text = "GET / HTTP/1.0\r\nAccept-Language: " + acceptLanguage + "\r\n\r\n";
        in = std::make_unique<BufferInputStream>(text.data(), static_cast<int>(text.size()));
        return std::make_unique<HTTPRequest>(in.get());
    }

    std::string load(const std::string& languages, const std::string& name) {
        auto r = request(languages);
        std::unique_ptr<StringBuffer> page(
            HTTPServer::loadLocalized(*r, (web() + "/" + name).c_str()));
        return std::string(page->data(), static_cast<size_t>(page->length()));
    }

    std::string translated(const std::string& languages, const std::string& page) {
        auto r = request(languages);
        StringBuffer buffer(page.c_str());
        HTTPServer::translate(r->getLanguages(), buffer);
        return std::string(buffer.data(), static_cast<size_t>(buffer.length()));
    }

    TestInstallation installation{"qvbweb"};
    std::string text;
    std::unique_ptr<BufferInputStream> in;
};

} // namespace

// Languages are tried in the order of the header. For "de, en" and page.html there is no
// page_de.html, so page_en.html is served; page_de_DE.html does not count for plain de. With "fr"
// nothing fits and the file as named is the answer.
TEST_F(Localisation, TheBestVariantIsLoaded) {
    put("page.html", "plain");
    put("page_en.html", "english");
    put("page_de_DE.html", "german of Germany");
    put("only.html", "only");
    put("only_de.html", "german");
    struct Case {
        const char* languages;
        const char* name;
        const char* content;
    } cases[] = {
        {"de-DE, en", "page.html", "german of Germany"},
        {"de, en", "page.html", "english"}, // no page_de.html
        {"fr", "page.html", "plain"},
        {"de-DE", "only.html", "only"}, // de-DE alone does not try page_de
        {"de-DE, de", "only.html", "german"},
        {"en, de", "only.html", "only"}, // en takes the original before any translation
        {"fr", "page_en.html", "english"},
        {"fr", "only_en.html", "only"}, // NAME_en.EXT stands for NAME.EXT
        {"de", "page_de_DE.html", "german of Germany"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(load(c.languages, c.name), c.content) << c.languages << " " << c.name;
}

TEST_F(Localisation, LoadingRecordsTheModificationTimeAndFailsForMissingFiles) {
    put("old.html", "x", 1000000);
    auto r = request("");
    std::unique_ptr<StringBuffer> page(
        HTTPServer::loadLocalized(*r, (web() + "/old.html").c_str()));
    // Loading leaves the file's time in the request as a side result, next to the returned text.
    EXPECT_EQ(r->loadedModified, 1000000);
    try {
        delete HTTPServer::loadLocalized(*r, (web() + "/none.html").c_str());
        ADD_FAILURE() << "no exception";
    } catch (Exception* e) {
        // The exception is thrown as a heap pointer, so the catcher has to free it.
        std::unique_ptr<Exception> guard(e);
        EXPECT_EQ(std::string(e->getMessage().cString()), "Cannot open " + web() + "/none.html");
    }
    // With true as the last argument a missing file is no error and gives an empty page; no file
    // named header was written.
    std::unique_ptr<StringBuffer> empty(
        HTTPServer::loadLocalized(*r, (web() + "/header").c_str(), true));
    EXPECT_EQ(empty->length(), 0);
}

TEST_F(Localisation, CataloguesTranslateInTheOrderOfTheLanguages) {
    put("messages", "Save = Save it\nColour=#FFFFFF\nOnly default=default\n");
    // A backslash at the end of a line continues the value on the next one. Long takes "eins ",
    // then "zwei", then an empty line, which has no backslash and ends the value, so After is read
    // as an entry of its own.
    put("messages_de", "Save = Speichern\nLong = eins \\\nzwei\\\n\nAfter=danach\n"
                       "Compare with the=Vergleiche mit dem\n");
    put("messages_fr", "Save=Enregistrer\n");
    put("messages_en", "Colour=#EEEEEE\n");
    // A key is looked up by language, then in the plain messages file, and at last stands for
    // itself. With "en, de", Save is not in messages_en and comes from messages as "Save it",
    // although messages_de has it too.
    struct Case {
        const char* languages;
        const char* page;
        const char* result;
    } cases[] = {
        {"de", "<i18n>Save</i18n>!", "Speichern!"},
        {"de", "<i18n>Colour</i18n>", "#FFFFFF"},
        {"de", "<i18n>Long</i18n>|<i18n>After</i18n>", "eins zwei|danach"},
        {"de", "<i18n>Compare with the</i18n>", "Vergleiche mit dem"},
        {"de", "<i18n>Unknown</i18n>", "Unknown"},
        {"de", "<i18n>save</i18n>", "save"}, // keys are case-sensitive
        {"fr, de", "<i18n>Save</i18n>", "Enregistrer"},
        // English stops the list: German comes after it and is not used.
        {"en, de", "<i18n>Save</i18n> <i18n>Colour</i18n>", "Save it #EEEEEE"},
        {"", "<i18n>Only default</i18n>", "default"},
        {"de", "a <i18n>Save", "a Save"}, // no end marker: the start marker goes
        {"de", "no markers", "no markers"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(translated(c.languages, c.page), c.result) << c.languages << " " << c.page;
}

TEST_F(Localisation, TranslationStopsAfterAThousandMarkers) {
    put("messages", "a=b\n");
    std::string page;
    // One marker more than the limit: 1000 become b, and the last keeps its markers.
    for (int i = 0; i < 1001; i++)
        page += "<i18n>a</i18n>";
    std::string result = translated("", page);
    EXPECT_EQ(result, std::string(1000, 'b') + "<i18n>a</i18n>");
}

TEST_F(Localisation, TheLanguageOfTheClientFiles) {
    // Empty files will do, since the choice goes by the names that exist.
    put("Pellandrimox/i18n/Messages_de.properties", "");
    put("Pellandrimox/i18n/Messages_fr_CA.properties", "");
    // The match is exact: fr does not accept Messages_fr_CA, and de-AT does not fall back to
    // Messages_de. Without a match both language and country are empty.
    struct Case {
        const char* languages;
        const char* language;
        const char* country;
    } cases[] = {
        {"it, de", "de", ""},
        {"fr-CA, de", "fr", "CA"},
        {"fr, it", "", ""},
        {"de-AT", "", ""},
    };
    for (const Case& c : cases) {
        auto r = request(c.languages);
        HTTPServer::chooseLanguage(*r);
        EXPECT_EQ(r->language.cString(), std::string(c.language)) << c.languages;
        EXPECT_EQ(r->country.cString(), std::string(c.country)) << c.languages;
    }
}

// The inserted text holds the pattern itself, so a search that began again inside it would not
// end. The result has 1 + 5 + 1 + 5 = 12 characters, and a pattern that does not occur leaves it
// so.
TEST(PageText, ReplaceGoesOnBehindTheInsertedText) {
    StringBuffer page("a@X@b@X@");
    HTTPServer::replace(page, "@X@", "<@X@>");
    EXPECT_EQ(std::string(page.data(), static_cast<size_t>(page.length())), "a<@X@>b<@X@>");
    HTTPServer::replace(page, "missing", "y");
    EXPECT_EQ(page.length(), 12);
    EXPECT_EQ(std::string(HTTPServer::zeroPad(7, 2).cString()), "07");
    EXPECT_EQ(std::string(HTTPServer::zeroPad(2024, 2).cString()), "2024");
    EXPECT_EQ(std::string(HTTPServer::zeroPad(5, 4).cString()), "0005");
}

TEST(PageText, JnlpArgumentsAreCutFromTheAddress) {
    // The string passed in is itself shortened at the question mark; an address without one stays
    // as it is.
    String uri("/client/x.jnlp?a&b<c>&&");
    HTTPServer::takeJnlpArguments("192.0.2.7", uri);
    EXPECT_EQ(std::string(uri.cString()), "/client/x.jnlp");
    String plain("/client/y.jnlp");
    HTTPServer::takeJnlpArguments("192.0.2.7", plain);
    EXPECT_EQ(std::string(plain.cString()), "/client/y.jnlp");
}

TEST(HTTPResponse, MimeTypesByName) {
    // The type and its suffix may be parted by a tab or a blank. No css, jar or jnlp is listed,
    // yet these suffixes have types of their own below.
    theConfig.mimeTypes.assign("chemical/x-xyz\txyz\ntext/html html\nimage/png png\n");
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/w/index.html", "text/html"},
        {"/w/a.css", "text/css"},
        {"/w/c.jar", "application/x-jar"},
        {"/w/d.jnlp", "application/x-java-jnlp-file"},
        {"/w/Messages_de.properties", "text/plain"},
        {"/w/data.xyz", "chemical/x-xyz"},
        {"/w/logo.png", "image/png"},
        {"/w/README", "text/plain"},
        {"/w/dir.d/README", "text/plain"}, // a dot of a directory is no suffix
        {"/w/file.unknown", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(HTTPResponse::mimeType(c.path).cString()), c.type) << c.path;
    EXPECT_EQ(std::string(HTTPResponse::httpDate(784111777).cString()),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    // This is the day after a leap day, so a wrong leap year rule would shift the date.
    EXPECT_EQ(std::string(HTTPResponse::httpDate(1078099200).cString()),
              "Mon, 01 Mar 2004 00:00:00 GMT");
}

TEST_F(Localisation, AFileOfTheEpochStillReachesAClientWithoutACopy) {
    put("epoch.txt", "old", 0);
    utimbuf epoch{0, 0};
    utime((web() + "/epoch.txt").c_str(), &epoch);
    HTTPResponse fresh;
    // A second argument of 0 says that the client has no copy. The file's time is 0 as well, so
    // merely comparing the two would answer 304 to a client that has nothing to show.
    fresh.setFile((web() + "/epoch.txt").c_str(), 0);
    EXPECT_EQ(fresh.getStatus(), 200);
    HTTPResponse cached;
    // A copy dated 1 is newer than the file dated 0, so 304 is enough.
    cached.setFile((web() + "/epoch.txt").c_str(), 1);
    EXPECT_EQ(cached.getStatus(), 304);
    HTTPResponse missing;
    EXPECT_THROW(
        {
            try {
                missing.setFile((web() + "/none.txt").c_str(), 0);
            } catch (Exception* e) {
                std::unique_ptr<Exception> guard(e);
                // The runtime_error copies the message before guard frees the exception that holds
                // it.
                throw std::runtime_error(e->getMessage().cString());
            }
        },
        std::runtime_error);
}
