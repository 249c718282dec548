#pragma once

#include <string>

// Text from outside (user ids, host names, job results, project texts) as it may stand
// inside HTML content or a double-quoted attribute: &, <, >, " and ' become entities.
std::string htmlEscape(const char* text);
