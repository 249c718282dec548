// The configuration as text (new files, the configuration page) and the first-start files.
#include "config/Config.h"

#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Html.h"

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

// The configuration text names the tool actually in use.
String Config::configToolPath(const char* tool) const {
    // The path comes from getToolPath, so it can differ from the value held by the item of the
    // same name.
    return getToolPath(tool);
}

// Titles bring their own "# ", so in the file a heading is a comment line, set off by blank lines.
// The title is inserted unescaped in both modes, so pass literals.
void Config::heading(const char* title) {
    if (htmlMode) {
        outputText.append("<h2>")->append(title)->append("</h2>\n");
    } else {
        outputText.append("\n")->append(title)->append("\n\n");
    }
}

// All setting overloads end here. Only the value is escaped for HTML; names go in as they are. The
// file form has no spaces around "=", as in itemToString.
void Config::setting(const char* name, const char* value) {
    if (htmlMode) {
        outputText.append(name)->append(" = ")->append(htmlEscape(value).c_str())->append("<br>\n");
    } else {
        outputText.append(name)->append("=")->append(value)->append("\n");
    }
}

// "on" and "off" are the same words itemToString uses for booleans.
void Config::setting(const char* name, bool value) {
    setting(name, value ? "on" : "off");
}
void Config::setting(const char* name, int value) {
    setting(name, std::to_string(value).c_str());
}

// Builds the whole text in outputText through heading and setting, which also read htmlMode. Both
// are members, so textLock is held throughout, and a caller must not hold it already. The caller
// owns the returned String.
String* Config::configText(bool html) {
    std::lock_guard<std::mutex> guard(textLock);
    // A getter that throws half-way leaves its partial text behind, so the buffer is emptied here
    // as well as at the end.
    outputText.assign("");
    htmlMode = html;
    // These helpers read active values through typedItem, which throws for an unknown name or a
    // wrong type. Every name below must therefore be registered with the matching type.
    auto boolean = [this](const char* name) { setting(name, getActiveBoolean(name)); };
    auto integer = [this](const char* name) { setting(name, getActiveInt(name)); };
    auto text = [this](const char* name) { setting(name, getActiveValue(name).cString()); };
    // Takes the bare tool name: "cdrdao" gives the key "cdrdaoPath", with its value from
    // configToolPath instead of the item.
    auto tool = [this](const char* name) {
        std::string key = std::string(name) + "Path";
        setting(key.c_str(), configToolPath(name).cString());
    };

    heading("# 1. Features");
    boolean("audioCDSupport");
    boolean("cdrdao");
    boolean("copySupport");
    // Beside the features every file names: those the editor's General page sets too.
    boolean("DVDSupport");
    // imageOnTheFly and laser are members of Config with no entry in registerItems, so the item
    // helpers would throw for them.
    setting("imageOnTheFly", imageOnTheFly);
    setting("laser", laser);
    boolean("MP3decoding");
    boolean("oggDecoding");
    boolean("simulation");
    boolean("SSL");
    // The value shown is the member mkisofsWithUTF8, not the registered item useUTF8.
    setting("useUTF8", mkisofsWithUTF8);
    integer("verify");

    heading("# 2. Server");
    // Group, user and the explaining "#" lines go only into the file, not onto the page.
    if (!html) {
        setting("group", group.cString());
        setting("user", user.cString());
    }
    integer("portNo");
    // The cast selects the int overload.
    setting("statusPortNo", static_cast<int>(statusPortNo));
    integer("maxOpenConnections");
    if (!html)
        outputText.append(
            "# a client that sends nothing for maxIdleSeconds is disconnected (0: never)\n");
    integer("maxIdleSeconds");
    if (!html)
        outputText.append("# a client that has not logged in gets loginIdleSeconds (0: "
                          "maxIdleSeconds)\n");
    integer("loginIdleSeconds");
    if (!html)
        outputText.append("# a configuration error is reloaded by the status page at most "
                          "once in errorReloadSeconds\n");
    integer("errorReloadSeconds");

    heading("# 3. Directories");
    text("exportDir");
    text("logDir");
    text("projectsDir");
    text("spoolDir");

    heading("# 4. Cache");
    integer("maxMBytesInSpoolDir");
    integer("maxMBytesPerSession");
    integer("maxOpenSessions");
    integer("reservedMBytes");

    heading("# 5. CD-ROM(s) and CD-writer(s)");
    integer("defaultSpeed");
    // Found by discovery, not taken from an item: discoverDevices starts it at 1 and addDevice
    // raises it to the highest CD-R speed, so drives with 8 and 16 give 16.
    setting("maxSpeed", maxSpeed);
    boolean("useBurnFree");

    heading("# 6. Programs");
    tool("cdrdao");
    tool("cdrecord");
    if (getActiveBoolean("DVDSupport")) {
        tool("dvd+rw-format");
        tool("dvd+rw-mediainfo");
        tool("growisofs");
    }
    tool("mkisofs");
    // Unlike the tool lines, the mpg123, ogg123 and sox paths are the items' own active values.
    text("mpg123Path");
    text("ogg123Path");
    tool("readcd");
    text("soxPath");

    heading("# 7. Options");
    boolean("anonymousUse");
    text("cdrecordArgs");
    text("debug");
    text("defaultFilesDir");
    boolean("ejectOnDone");
    boolean("ejectOnReservation");
    // Without an address, the "#" in the name turns the line into a commented-out example,
    // "#eMailOnError=root@localhost".
    if (!eMailOnError.isEmpty())
        setting("eMailOnError", eMailOnError.cString());
    else
        setting("#eMailOnError", "root@localhost");
    integer("logLevel");
    text("logoURL");
    setting("maxCopies", maxCopies);
    text("mkisofsArgs");
    setting("organization", organization.cString());
    setting("removeSessions", removeSessions);
    boolean("showUsers");
    setting("waitForCD", waitForCD);

    // The result must be copied before the shared buffer is emptied.
    auto* result = new String(outputText);
    outputText.assign("");
    return result;
}

// The caller owns the page. configText has released textLock by the time the page is put together.
String* Config::configurationPage() {
    std::unique_ptr<String> body(configText(true));
    auto* page = new String("<html>\n");
    page->append("<head><title>Configuration of QVBserver</title></head>")
        ->append("<body>\n\n")
        ->append("<h1># Configuration of QVBserver</h1>\n\n")
        ->append(body.get())
        ->append("</body>\n")
        ->append("</html>\n");
    return page;
}

void Config::writeNewConfigFile() {
    // The file is readable by everyone, less the umask, unlike the password file with its 0600.
    int fd = open(configFile.cString(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        throw new Exception("Cannot create configFile %s", configFile.cString());
    std::unique_ptr<String> body(configText(false));
    std::string text = std::string("# Configuration of QVBserver\n") +
                       "# See config.html for details\n\n" + body->cString();
    // A failed write is only remembered here, so that the descriptor is still handed over and
    // closed before the exception.
    bool ok = writeAll(fd, text);
    giveToServerUser(fd);
    // close stands first so that it runs even after a failed write; its own error counts too.
    if (close(fd) != 0 || !ok)
        throw new Exception("Cannot create configFile %s", configFile.cString());
}

void Config::writeGreetingFile() {
    // Mode "w" empties an existing file, so earlier contents are lost.
    FILE* f = fopen(greetingFile.cString(), "w");
    if (f == nullptr)
        throw new Exception("Cannot create %s", greetingFile.cString());
    fputs("Welcome to QVBserver.\n", f);
    fputs("\n", f);
    fprintf(f, "This is the contents of %s.\n", greetingFile.cString());
    fclose(f);
}

void Config::writeWaitForCDFile() {
    FILE* f = fopen(waitForCDFile.cString(), "w");
    if (f == nullptr)
        throw new Exception("Cannot create %s", waitForCDFile.cString());
    // The $ names are stored literally; nothing is filled in here.
    fputs("The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n",
          f);
    fputs("Please insert a CD-R(W) and wait until it is ejected!\n", f);
    fputs("\n", f);
    fprintf(f, "This is the contents of %s.\n", waitForCDFile.cString());
    fclose(f);
}
