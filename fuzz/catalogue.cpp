// Message catalogues and templates: a catalogue file in the web directory, a page
// with "<i18n>" texts, languages from an Accept-Language value, and a marker replaced
// in the translated page.
#include "FuzzSupport.h"

#include "foundation/StringBuffer.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPServer.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The comma expression runs configure once, on the first input. It has to come before the
    // write below, since it creates the http directory that the catalogue goes into.
    static bool configured = (fuzz::configure(), true);
    (void)configured;
    static const std::string messages = fuzz::scratch() + "/http/messages";
    FuzzedDataProvider input(data, size);
    std::string words = input.ConsumeRandomLengthString(64);
    std::string marker = input.ConsumeRandomLengthString(16);
    std::string replacement = input.ConsumeRandomLengthString(64);
    std::string catalogue = input.ConsumeRandomLengthString(4096);
    std::string page = input.ConsumeRemainingBytesAsString();
    fuzz::writeFile(messages, reinterpret_cast<const uint8_t*>(catalogue.data()), catalogue.size());

    AcceptLanguage languages;
    size_t at = 0;
    // Splits at single spaces: "de en" adds "de" and "en", two spaces in a row add an empty name,
    // and a trailing space adds nothing.
    while (at < words.size()) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos)
            end = words.size();
        languages.add(words.substr(at, end - at).c_str());
        at = end + 1;
    }
    StringBuffer buffer(static_cast<int>(page.size()) + 1, 4096);
    buffer.append(page.data(), static_cast<int>(page.size()));
    HTTPServer::translate(languages, buffer);
    // Both texts are passed as C strings, which end at the first NUL. A marker that starts with
    // NUL would pass the empty check and still arrive as an empty string.
    if (!marker.empty() && marker.find('\0') == std::string::npos &&
        replacement.find('\0') == std::string::npos)
        HTTPServer::replace(buffer, marker.c_str(), replacement.c_str());
    return 0;
}
