#include "web/HTTPRequest.h"

#include "foundation/Exception.h"

#include <strings.h>

HTTPRequest::HTTPRequest(InputStream* in) {
    HTTPTokenizer tokens(in);
    if (tokens.next() != HTTPTokenizer::word)
        throw new Exception("method expected");
    method.assign(tokens.text().c_str());
    if (!isWebMethod()) {
        tokens.giveBack();
        return;
    }
    if (tokens.next() != HTTPTokenizer::word)
        throw new Exception("URI expected");
    std::string target = tokens.text();
    HTTPTokenizer::Kind kind = tokens.next();
    while (kind == HTTPTokenizer::word && tokens.text() == ":") {
        if (tokens.next() != HTTPTokenizer::word)
            throw new Exception("protocol expected");
        target += ":" + tokens.text();
        kind = tokens.next();
    }
    uri.assign(target.c_str());
    if (kind != HTTPTokenizer::word)
        throw new Exception("protocol expected");
    protocol.assign(tokens.text().c_str());
    if (tokens.next() != HTTPTokenizer::endOfLine)
        throw new Exception("EOL expected");
    tokens.giveBack();
}

bool HTTPRequest::isWebMethod() const {
    return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") || method.equalsIgnoreCase("POST");
}
