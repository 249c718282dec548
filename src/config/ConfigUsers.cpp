// Users and groups, looked up in the passwd and group files directly.
#include "config/Config.h"

#include "foundation/Exception.h"
#include "foundation/Integer.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Constructed before `theConfig` (priority 103): its constructor may already look users up.
__attribute__((init_priority(102))) String Config::passwdFile{"/etc/passwd"};
__attribute__((init_priority(102))) String Config::groupFile{"/etc/group"};

namespace {

// Answers the `answerField` of the first line of a passwd-style file whose `keyField` is `key`.
String lookupField(const String& file, const char* key, size_t keyField, size_t answerField) {
    FILE* f = fopen(file.cString(), "r");
    if (f == nullptr)
        return String("");
    char line[1024];
    std::string answer;
    while (fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        std::vector<std::string> fields;
        const char* p = line;
        for (;;) {
            const char* colon = std::strchr(p, ':');
            if (colon == nullptr) {
                fields.emplace_back(p);
                break;
            }
            fields.emplace_back(p, colon);
            p = colon + 1;
        }
        if (fields.size() > keyField && fields.size() > answerField && fields[keyField] == key) {
            answer = fields[answerField];
            break;
        }
    }
    fclose(f);
    return String(answer.c_str());
}

} // namespace

int Config::userId(const char* name) {
    String answer = lookupField(passwdFile, name, 0, 2);
    if (answer.isEmpty())
        throw new Exception("Unknown user: %s", name);
    return ::parseInteger(answer.cString());
}

int Config::groupId(const char* name) {
    String answer = lookupField(groupFile, name, 0, 2);
    if (answer.isEmpty())
        throw new Exception("Unknown group: %s", name);
    return ::parseInteger(answer.cString());
}

String Config::userName(int id) {
    return lookupField(passwdFile, std::to_string(id).c_str(), 2, 0);
}
String Config::groupName(int id) {
    return lookupField(groupFile, std::to_string(id).c_str(), 2, 0);
}
