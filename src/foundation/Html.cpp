/*
 * Copies the text byte by byte into a new string, putting entities for five characters; a null
 * pointer gives an empty string, and other bytes, UTF-8 sequences included, pass unchanged.
 */
#include "foundation/Html.h"

std::string htmlEscape(const char* text) {
    std::string out;
    if (text == nullptr)
        return out;
    for (const char* p = text; *p != '\0'; p++) {
        switch (*p) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += *p;
        }
    }
    return out;
}
