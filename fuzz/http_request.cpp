// The HTTP request parser: tokenizer, request line, headers, Accept-Language and
// If-Modified-Since, on whatever a browser (or anybody) sends first.
#include "FuzzSupport.h"

#include "foundation/Exception.h"
#include "foundation/InputStream.h"
#include "web/HTTPRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::MemFile file(data, size);
    InputStream in(file.descriptor(), 256);
    try {
        HTTPRequest request(&in);
        (void)request.isWebMethod();
        const AcceptLanguage& languages = request.getLanguages();
        for (int i = 0; i < languages.getCount(); i++)
            (void)languages.localeName(i).length();
        (void)request.getIfModifiedSince();
    } catch (Exception* e) {
        delete e;
    }
    return 0;
}
