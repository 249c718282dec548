#pragma once

#include <string>
#include <vector>

// Entry points of the personalities; each gets the arguments after the program name
// and returns the exit status.
int cdrecordMain(const std::vector<std::string>& args);
int readcdMain(const std::vector<std::string>& args);
int cdrdaoMain(const std::vector<std::string>& args);
int growisofsMain(const std::vector<std::string>& args);
int dvdFormatMain(const std::vector<std::string>& args);
int mediainfoMain(const std::vector<std::string>& args);
int verifierMain(const std::vector<std::string>& args);
int controlMain(const std::vector<std::string>& args);

// Inquiry fields are fixed-width, blank padded.
std::string padded(const std::string& text, size_t width);
