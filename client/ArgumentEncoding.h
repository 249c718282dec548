#pragma once

#include <string>

// The words of a command line travel as single arguments: the server splits a line at
// blanks and refuses control characters, so everything else is escaped in the form the
// session's protocol version decodes.
//
// Up to version 3 a backslash takes the next byte literally ("\_" is a blank); control
// characters cannot be sent at all there and throw std::invalid_argument.
// From version 4 on "%XX" is one character. The client sends every byte of the name
// as its own "%XX": a server whose mkisofs has no UTF-8 support (Debian's) stores
// such a character as that one byte, so a UTF-8 name arrives byte for byte.
std::string encodeArgument(const std::string& text, int protocolVersion);

// The reverse of the server's name encoding for names it sends ("%XX" and "%uXXXX" are
// characters), written as UTF-8 for display.
std::string decodeName(const std::string& text);
