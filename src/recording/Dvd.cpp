// DVD recording: which DVD media the configured writers take.
#include "protocol/DVDplusRW.h"

#include "config/Config.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"

#include <cstring>
#include <string>
#include <utility>

String DVDplusRW::getSupportedMedia() {
    std::string text;
    for (int i = 0; i < theConfig.writerCount; i++) {
        const WriterEntry& w = theConfig.writers[i];
        const std::pair<int, const char*> media[] = {{w.speedDVDR, "DVD-R "},
                                                     {w.speedDVDRW, "DVD-RW "},
                                                     {w.speedDVDPlusR, "DVD+R "},
                                                     {w.speedDVDPlusRW, "DVD+RW "}};
        for (const auto& [speed, name] : media)
            if (speed != 0)
                text += name;
    }
    theLog.log(5, emptyString.append("getSupportedMedia(): <")->append(text.c_str())->append(">"));
    if (!text.empty())
        text.pop_back();
    return String(text.c_str());
}

bool DVDplusRW::offersMedium(const char* media, const char* type) {
    // Whole words only: "DVD-R" is not offered by "DVD-RW", nor "RW" by "DVD+RW",
    // nor two neighbouring names by a type that contains a blank.
    if (*type == '\0' || strchr(type, ' ') != nullptr)
        return false;
    std::string list = std::string(" ") + media + " ";
    return list.find(std::string(" ") + type + " ") != std::string::npos;
}

void DVDplusRW::checkMediumType(const char* type) {
    if (!theConfig.getActiveBoolean("DVDSupport"))
        throw new Exception(emptyString.append(type)->append(" support disabled!"));
    String media = getSupportedMedia();
    if (!offersMedium(media.cString(), type))
        throw new Exception(emptyString.append("No ")->append(type)->append(" writer available!"));
}
