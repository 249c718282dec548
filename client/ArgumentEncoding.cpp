/*
 * Encodes the words of a command line for the wire and decodes the names the server sends back.
 * encodeArgument works byte by byte and picks the escape form from the session's protocol version.
 * decodeName works in characters: each escape names a character code, which appendUtf8 writes out
 * as UTF-8.
 */
#include "ArgumentEncoding.h"

#include <stdexcept>

namespace {
const char hexDigits[] = "0123456789ABCDEF";

// Returns -1 for anything that is not a hex digit, which decodeName takes as "no escape here".
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Takes codes up to 0xFFFF, the most four hex digits can give. 0xE9 becomes the two bytes C3 A9.
void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}
} // namespace

std::string encodeArgument(const std::string& text, int protocolVersion) {
    std::string out;
    if (text.empty())
        return protocolVersion >= 4 ? "%" : "\\"; // a trailing escape is dropped: an empty word
    for (unsigned char c : text) {
        // "a b" becomes "a\_b" here and "a%20b" from version 4 on.
        if (protocolVersion <= 3) {
            if (c < 32 || c == 127)
                throw std::invalid_argument("the name contains a control character");
            if (c == ' ')
                out += "\\_";
            else if (c == '\\')
                out += "\\\\";
            else
                out += static_cast<char>(c);
        } else if (c > ' ' && c < 127 && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 15];
        }
    }
    return out;
}

std::string decodeName(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Tried before the two-digit form and only when all four digits are there; "%u20AC" is one
        // character.
        if (text[i] == '%' && i + 5 < text.size() && text[i + 1] == 'u') {
            int a = hexValue(text[i + 2]), b = hexValue(text[i + 3]), c = hexValue(text[i + 4]),
                d = hexValue(text[i + 5]);
            if (a >= 0 && b >= 0 && c >= 0 && d >= 0) {
                appendUtf8(out, static_cast<unsigned>((a << 12) | (b << 8) | (c << 4) | d));
                i += 5;
                continue;
            }
        }
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // Well-formed UTF-8 on the server comes as its character, and a lone byte
                // the same way: both are shown as that character.
                appendUtf8(out, static_cast<unsigned>((high << 4) | low));
                i += 2;
                continue;
            }
        }
        // An incomplete or malformed escape, such as "%" at the end or "%zz", is kept as it
        // stands.
        out += text[i];
    }
    return out;
}
