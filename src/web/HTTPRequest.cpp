/*
 * Reads a request from a stream through a tokenizer: first the request line, then header after
 * header up to the empty line, leaving the body to the caller. The tokenizer delivers ":" as a
 * word of its own, so a URI containing one has to be joined again, and header names and times are
 * recognised by it. Selected headers are turned into typed fields as they pass, and those for a
 * WebSocket handshake are also kept as text. Syntax errors leave by exception, so a constructed
 * object is either parsed or holds just a method that is not a web method.
 */
#include "web/HTTPRequest.h"

#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "web/HTTPTokenizer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {
const char* const monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov"};

// Any three ASCII letters will do; the weekday is never compared with the date.
bool isDayName(const std::string& word) {
    if (word.size() != 3)
        return false;
    for (int i = 0; i < 3; i++) {
        char c = word[static_cast<size_t>(i)];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

// Days from 1970-01-01 to the given date of the Gregorian calendar.
long long daysSinceEpoch(long long year, int month, int day) {
    // Years are counted from March, so that a leap day is the last day of its year and shifts no
    // month; January and February belong to the year before. For 1970-01-01 the year becomes 1969,
    // era 4, year of era 369, day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468
    // = 0.
    year -= month <= 2;
    long long era = (year >= 0 ? year : year - 399) / 400;
    long long yearOfEra = year - era * 400;
    long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Reads decimal even with a leading zero, so "08" is 8; a word without digits gives 0.
int number(const std::string& word) {
    return std::atoi(word.c_str());
}

const char* const upgradeNames[] = {
    "Host", "Origin", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"};
} // namespace

HTTPRequest::HTTPRequest(InputStream* in, int waitMillis) {
    HTTPTokenizer tokens(in, waitMillis);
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
        // The length is tested before joining, so the result can pass the limit by one piece.
        // Later pieces are still read, otherwise the protocol would not be found behind them.
        if (target.size() < static_cast<size_t>(maxURILength))
            target += ":" + tokens.text();
        kind = tokens.next();
    }
    uri.assign(target.c_str());
    if (kind != HTTPTokenizer::word)
        throw new Exception("protocol expected");
    protocol.assign(tokens.text().c_str());
    if (tokens.next() != HTTPTokenizer::endOfLine)
        throw new Exception("EOL expected");
    readHeaders(tokens);
    // A byte read behind the header block belongs to the body.
    tokens.giveBack();
}

void HTTPRequest::readHeaders(HTTPTokenizer& tokens) {
    // Plain strings: a header of many words must not flood the text buffer statistics.
    std::vector<std::string> words;
    for (;;) {
        HTTPTokenizer::Kind kind = tokens.next();
        // The end of input ends the header block as an empty line does.
        if (kind != HTTPTokenizer::word)
            return;
        String name(tokens.text().c_str());
        if (tokens.next() != HTTPTokenizer::word || tokens.text() != ":")
            throw new Exception(": expected");
        words.clear();
        std::string value;
        while ((kind = tokens.next()) == HTTPTokenizer::word) {
            // Surplus words are read and dropped rather than left, so that the next round starts
            // at a new header line.
            if (static_cast<int>(words.size()) >= maxHeaderWords)
                continue;
            if (!value.empty())
                value += ' ';
            value += tokens.text();
            words.push_back(tokens.text());
        }
        theLog.logCategory("HTTPRequest", "- <%s> <%s>", name.cString(), value.c_str());
        if (name.equalsIgnoreCase("Host")) {
            // In "name:8080" the port is a separate word, so the first word is the bare host.
            if (!words.empty())
                host.assign(words[0].c_str());
        } else if (name.equalsIgnoreCase("Accept-Language")) {
            for (const std::string& word : words)
                if (word != ",")
                    languages.add(word.c_str());
        } else if (name.equalsIgnoreCase("If-Modified-Since")) {
            ifModifiedSince = parseDate(words);
        } else if (name.equalsIgnoreCase("Content-Length")) {
            long long length = words.empty() ? 0 : std::strtoll(words[0].c_str(), nullptr, 10);
            // A negative length means no body; a huge one is refused by whoever reads it.
            contentLength = length < 0 ? 0 : length > INT_MAX ? INT_MAX : static_cast<int>(length);
        }
        for (const char* known : upgradeNames) {
            // The first of repeated headers counts; the others cost nothing.
            if (name.equalsIgnoreCase(known) && upgradeHeader(known).empty()) {
                // Joining without blanks restores what the tokenizer split: "name", ":", "8080"
                // becomes "name:8080" again.
                std::string joined;
                for (const std::string& word : words)
                    joined += word;
                upgradeHeaders.emplace_back(known, joined);
            }
        }
        if (kind == HTTPTokenizer::endOfInput)
            return;
    }
}

std::string HTTPRequest::upgradeHeader(const char* name) const {
    for (const auto& [known, value] : upgradeHeaders)
        if (strcasecmp(known.c_str(), name) == 0)
            return value;
    return "";
}

time_t HTTPRequest::parseDate(const std::vector<std::string>& words) {
    size_t i = 0;
    if (words.size() >= 2 && isDayName(words[0]) && words[1] == ",")
        i = 2;
    // day month year hour : minute : second
    if (words.size() < i + 8 || words[i + 4] != ":" || words[i + 6] != ":")
        return 0;
    int day = number(words[i]);
    // December is the start value and has no table entry; the loop bound must match the eleven
    // names. A month word that matches none of them therefore counts as December too.
    int month = 12;
    for (int m = 0; m < 11; m++)
        if (words[i + 1] == monthNames[m])
            month = m + 1;
    long long year = number(words[i + 2]);
    if (year < 1970)
        return 0;
    // 2 Jan 1970 00:01:05 gives 1 * 86400 + 0 + 60 + 5 = 86465. Words after the seconds, such as
    // the zone, are not looked at.
    long long seconds = daysSinceEpoch(year, month, day) * 86400LL + number(words[i + 3]) * 3600LL +
                        number(words[i + 5]) * 60LL + number(words[i + 7]);
    return static_cast<time_t>(seconds);
}

bool HTTPRequest::isWebMethod() const {
    return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") ||
           method.equalsIgnoreCase("POST");
}
