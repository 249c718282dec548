#pragma once

#include "foundation/String.h"

// The program path of an external tool from its path items: "<tool>InternalPath",
// "<tool>SimulationPath" or "<tool>Path". A missing item throws its name + " does not
// exist", an item of another type the accessor's "invalid item in ..." message.
String getToolPath(const char* tool);
