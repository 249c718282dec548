#include "web/HTTPResponse.h"

#include "foundation/PrintWriter.h"

#include <string>

void HTTPResponse::setStatus(int code) {
    status = code;
    switch (code) {
    case 200: statusText.assign("OK"); break;
    case 301: statusText.assign("Moved Permanently"); break;
    case 304: statusText.assign("Not Modified"); break;
    case 404: statusText.assign("Not Found"); break;
    case 501: statusText.assign("Not Implemented"); break;
    default: break; // other codes keep the text
    }
}

void HTTPResponse::setBody(const char* text, const char* type) {
    body.assign(text);
    std::string length = "Content-Length: " + std::to_string(body.length()) + "\r\n";
    lengthLine.assign(length.c_str());
    typeLine.assign((std::string("Content-Type: ") + type + "\r\n").c_str());
}

String* HTTPResponse::errorPage(int code, const char* text) {
    std::string page = std::string("<html>\n<head><title>") + text + "</title></head>\n<body><h1>Error " +
                       std::to_string(code) + ": " + text + "</h1></body>\n</html>\n";
    return new String(page.c_str());
}

void HTTPResponse::setError(int code) {
    setStatus(code);
    String* page = errorPage(status, statusText.cString());
    setBody(page->cString(), "text/html");
    delete page;
}

void HTTPResponse::send(PrintWriter& out) {
    std::string header = "HTTP/1.0 " + std::to_string(status) + " " + statusText.cString() + "\r\n";
    header += std::string("Server: QVBserver/") + QVB_VERSION + "\r\n";
    header += "Connection: close\r\n";
    header += lengthLine.cString();
    header += typeLine.cString();
    header += "\r\n";
    out.print(header.c_str());
    out.flush();
    out.print(body);
    bytesSent = body.length();
    out.flush();
}
