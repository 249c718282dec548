/*
 * Wraps reads and writes so that a signal does not end them early, loads whole files and makes
 * random letters. Failures come back as results, except that randomCapitals throws when the system
 * gives no random bytes.
 */
#include "foundation/FileIO.h"

#include "foundation/Exception.h"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A write may take only part: if 4 of 10 bytes went out, the next starts at the fifth with
        // 6 left. After a failure, that part stays written.
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t readRetrying(int fd, void* data, size_t length) {
    ssize_t n;
    do {
        n = ::read(fd, data, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool readWholeFile(const char* path, std::string& text) {
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return false;
    char piece[4096];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece, f)) > 0)
        text.append(piece, n);
    fclose(f);
    return true;
}

String randomCapitals(int count) {
    std::vector<char> letters(static_cast<size_t>(count) + 1, '\0');
    int have = 0;
    // Dropped bytes may call for another round: 27 gives 'B', 240 gives no letter.
    while (have < count) {
        unsigned char bytes[16];
        ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw new Exception("no random source");
        // 234 = 9 * 26: bytes above it are dropped so that every letter is equally likely.
        for (ssize_t i = 0; i < n && have < count; i++)
            if (bytes[i] < 234)
                letters[static_cast<size_t>(have++)] = static_cast<char>('A' + bytes[i] % 26);
    }
    return String(letters.data());
}
