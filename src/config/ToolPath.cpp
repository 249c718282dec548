#include "config/ToolPath.h"

#include "config/Config.h"

#include <cstring>
#include <string>

String getToolPath(const char* tool) {
    std::string name = tool;
    // The server always runs its own image and read tools, simulated or not.
    if (name == "mkisofs" || name == "readcd")
        return theConfig.getActiveValue((name + "InternalPath").c_str());
    if (theConfig.getActiveBoolean("simulation")) {
        std::string simulated = name + "SimulationPath";
        if (theConfig.findItem(simulated.c_str()) != nullptr)
            return theConfig.getActiveValue(simulated.c_str());
        return theConfig.getActiveValue((name + "Path").c_str());
    }
    // Real drives are written with the copies shipped with the server.
    if (name == "cdrecord" || name == "cdrdao")
        return theConfig.getActiveValue((name + "InternalPath").c_str());
    return theConfig.getActiveValue((name + "Path").c_str());
}
