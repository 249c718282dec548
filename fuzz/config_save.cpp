// The configuration editor's post and its rewrite of the main file: an existing file
// (the input up to its first NUL byte) read as the daemon reads it, then a posted form
// (the rest) with the right password. What must hold afterwards:
//  - the lines that set no item (comments, blank and foreign lines) are all still
//    there, in their order, and no new one appeared;
//  - reading the written file gives every item the value the post left it with;
//  - a file that read without an error still does;
//  - a refused post leaves the file as it was.
// A violation aborts with the item or line concerned.
#include "FuzzSupport.h"

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "config/ConfigItem.h"
#include "foundation/Boolean.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Integer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace {

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Whether a line sets an item, or is "#" followed by such a line: the editor may
// rewrite, move or drop exactly these.
bool namesItem(const std::string& line) {
    const char* text = line.c_str();
    if (text[0] == '#')
        text++;
    String key;
    String value;
    if (!Config::splitLine(text, key, value) || key.isEmpty())
        return false;
    return theConfig.findItem(key.cString()) != nullptr;
}

std::vector<std::string> keptLines(const std::string& text) {
    std::vector<std::string> kept;
    for (const std::string& line : linesOf(text))
        if (!namesItem(line))
            kept.push_back(line);
    return kept;
}

bool written(const ConfigItem* item) {
    const char* name = item->getName().cString();
    return strcasecmp(name, "gracetime") != 0 && strcasecmp(name, "password") != 0;
}

std::string textOf(const Object* value) {
    if (value->instanceOf("Boolean"))
        return static_cast<const Boolean*>(value)->booleanValue() ? "on" : "off";
    if (value->instanceOf("Integer"))
        return std::to_string(static_cast<const Integer*>(value)->intValue());
    return static_cast<const String*>(value)->cString();
}

// A text as a line of the file gives it back: the syntax has no quoting, so blanks,
// tabs and "=" at its start and blanks and tabs at its end cannot be kept.
std::string asRead(const std::string& text) {
    size_t start = text.find_first_not_of(" \t=");
    if (start == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}

bool hasLineFor(const std::string& text, const char* name) {
    for (const std::string& line : linesOf(text)) {
        String key;
        String value;
        if (Config::splitLine(line.c_str(), key, value) && strcasecmp(key.cString(), name) == 0)
            return true;
    }
    return false;
}

[[noreturn]] void violated(const char* what, const std::string& detail) {
    fprintf(stderr, "config_save: %s: %s\n", what, detail.c_str());
    abort();
}

void read() {
    try {
        theConfig.readConfigFiles();
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        fuzz::configure();
        ConfigEditor::setRefusalPauseMillis(0);
        return fuzz::configPath();
    }();
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t split = input.find('\0');
    std::string file = input.substr(0, split);
    std::string form = split == std::string::npos ? "" : input.substr(split + 1);
    // An empty main file is written anew by the reader instead.
    if (file.empty())
        return 0;

    // The daemon's state after reading the file: editor values equal the file values.
    fuzz::restoreConfiguration();
    fuzz::writeFile(path, reinterpret_cast<const uint8_t*>(file.data()), file.size());
    read();
    bool readCleanly = theConfig.getErrorLevel() == 0;
    for (int i = 0; i < theConfig.getItemCount(); i++)
        ConfigItem::copyValue(theConfig.getItem(i)->editorValue(),
                              theConfig.getItem(i)->fileValue());

    String password = theConfig.getPassword();
    form += std::string("\npassword=") + password.cString() + "\n";
    try {
        ConfigEditor::handleConfigPost(form.c_str());
    } catch (Exception* e) {
        std::unique_ptr<Exception> guard(e);
        std::string now;
        if (!readWholeFile(path.c_str(), now) || now != file)
            violated("a refused post changed the file", e->getMessage().cString());
        return 0;
    }

    std::string out;
    if (!readWholeFile(path.c_str(), out))
        violated("the file is gone", path);
    // Of a file none of whose lines remain, a comment line is left, so that it is not
    // taken for a missing one.
    bool emptied = keptLines(file).empty() && linesOf(out).size() == 1 && out[0] == '#';
    if (keptLines(file) != keptLines(out) && !emptied)
        violated("comments or foreign lines were not kept", out);

    // What the post left, then the file read back from the defaults.
    std::vector<std::string> expected;
    for (int i = 0; i < theConfig.getItemCount(); i++)
        expected.push_back(textOf(theConfig.getItem(i)->fileValue()));
    int items = theConfig.getItemCount();
    for (int i = 0; i < items; i++)
        ConfigItem::copyValue(theConfig.getItem(i)->fileValue(),
                              theConfig.getItem(i)->defaultValue());
    theConfig.clearError();
    read();
    if (readCleanly && theConfig.getErrorLevel() != 0) {
        String text;
        String help;
        int level = 0;
        theConfig.getError(text, help, level);
        violated("the written file no longer reads cleanly", text.cString());
    }
    for (int i = 0; i < items; i++) {
        const ConfigItem* item = theConfig.getItem(i);
        if (!written(item))
            continue;
        const char* name = item->getName().cString();
        std::string got = textOf(item->fileValue());
        std::string want = item->isString() ? asRead(expected[i]) : expected[i];
        // A drive's zero speed is dropped from the file: absent, it is the default
        // of the item that device discovery makes.
        if (strncmp(name, "device.", 7) == 0 && want == "0" && !hasLineFor(out, name))
            continue;
        if (got != want)
            violated("an item does not read back as set",
                     std::string(name) + ": set <" + want + ">, read <" + got + ">");
    }
    return 0;
}
