// The body of a posted form as name=value lines.
#include "web/HTTPServer.h"

#include "foundation/Integer.h"

#include <string>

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
            int high = hexDigitValue(data[i + 1]);
            int low = hexDigitValue(data[i + 2]);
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
