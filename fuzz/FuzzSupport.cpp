#include "FuzzSupport.h"

#include "config/Config.h"
#include "config/ConfigItem.h"

#include <cstdlib>
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>

namespace fuzz {

const std::string& scratch() {
    // Never destroyed: the exit handler that removes the directory needs its name.
    static const std::string* dir = [] {
        // Memory-backed when the machine has it: the readers under test open files.
        char pattern[] = "/dev/shm/qvbfuzz-XXXXXX";
        char fallback[] = "/tmp/qvbfuzz-XXXXXX";
        char* made = mkdtemp(pattern);
        if (made == nullptr)
            made = mkdtemp(fallback);
        if (made == nullptr)
            abort();
        auto* name = new std::string(made);
        // Every directory of the configuration below the scratch directory, so that
        // nothing of an installation on this machine is read or written.
        unsetenv("QVBserverConfig");
        for (const char* variable :
             {"CONFIGDIR", "LOGDIR", "SPOOLDIR", "HTTPDIR", "EXPORTDIR", "PROJECTSDIR"}) {
            std::string dir = *name + "/" + variable;
            std::filesystem::create_directories(dir);
            setenv(variable, dir.c_str(), 1);
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch(), ignored);
        });
        return name;
    }();
    return *dir;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr)
        abort();
    if (size > 0 && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
}

namespace {
// The items a configuration of `configure` has; -1 before the first.
int baseItems = -1;
std::string extraLines;
} // namespace

std::string configPath() {
    (void)scratch();
    return std::string(getenv("CONFIGDIR")) + "/config";
}

void configure(const std::string& extra) {
    const std::string& dir = scratch();
    for (const char* sub : {"etc", "log", "spool", "http", "export", "projects"})
        std::filesystem::create_directories(dir + "/" + sub);
    std::string text = "logDir = " + dir + "/log\nspoolDir = " + dir + "/spool\nhttpDir = " + dir +
                       "/http\nexportDir = " + dir + "/export\nprojectsDir = " + dir +
                       "/projects\n" + extra;
    std::string path = configPath();
    writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    Config::load(path.c_str());
    baseItems = theConfig.getItemCount();
    extraLines = extra;
}

void restoreConfiguration() {
    if (baseItems < 0 || theConfig.getItemCount() != baseItems) {
        configure(extraLines);
    } else {
        for (int i = 0; i < theConfig.getItemCount(); i++) {
            ConfigItem* item = theConfig.getItem(i);
            for (Object* value : {item->fileValue(), item->editorValue(), item->activeValue()})
                ConfigItem::copyValue(value, item->defaultValue());
            item->message.assign("");
        }
        // The cached fields too: the reader consults the log level of before.
        theConfig.activate();
    }
    theConfig.clearError();
}

} // namespace fuzz
