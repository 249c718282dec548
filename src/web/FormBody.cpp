// The body of a posted form as name=value lines.
#include "web/HTTPServer.h"

#include <string>

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

String HTTPServer::decodePostBody(const char* data, int length) {
    std::string text;
    text.reserve(static_cast<size_t>(length));
    for (int i = 0; i < length; i++) {
        char c = data[i];
        if (c == '+') {
            text += ' ';
        } else if (c == '&') {
            text += '\n';
        } else if (c == '%' && i + 2 < length) {
            int high = hexValue(data[i + 1]);
            int low = hexValue(data[i + 2]);
            int value = high < 0 || low < 0 ? -1 : high * 16 + low;
            // A NUL would end the text early; bytes of 128 and more are no ASCII.
            text += value <= 0 || value >= 128 ? '_' : static_cast<char>(value);
            i += 2;
        } else if (c == '\r') {
            text += '\n';
            if (i + 1 < length) {
                i++;
                if (data[i] != '\n')
                    text += data[i];
            }
        } else {
            text += c;
        }
    }
    return String(text.c_str());
}
