#pragma once

#include "support/TempDir.h"

#include <string>
#include <vector>

// Runs headless Chromium with the given arguments (for example "--dump-dom URL" or
// "--screenshot=PNG URL"), with a profile and a home directory below `profile`, for at
// most 90 seconds; its standard output goes to the file `out`. Returns the wait status,
// -1 when it could not be started. A run that fails is tried once more.
int chromium(const std::vector<std::string>& arguments, const std::string& out,
             const TempDir& profile);
