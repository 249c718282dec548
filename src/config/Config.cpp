#include "config/Config.h"
// Placeholder so that the library links until the configuration is written.
Config theConfig;
Config::Config() {}
Config::~Config() {}
String Config::getActiveValue(const char*) const { return String("/tmp"); }
String stripTrailingSlashes(const char* path) { return String(path); }
