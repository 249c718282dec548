// The checksum listing of linked files, which the client's verification tool
// compares with what it reads back from the disc.
#include "protocol/Server.h"

#include "foundation/Descriptor.h"
#include "foundation/Exception.h"
#include "foundation/Log.h"
#include "foundation/Path.h"

#include <dirent.h>
#include <memory>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr size_t pieceSize = 65536;
// Progress lines come once per MiB so that the client can show how far it got.
constexpr int progressKilobytes = 1024;

// Lets the unique_ptr below free the digest context on every way out, the throws included.
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

} // namespace

// Walks a directory depth first, extending both arguments by the same child name: with path
// "/data/x" and name "/x", the child "b" is read from "/data/x/b" and reported as "/x/b". Since
// stat follows symbolic links, a link to a directory is walked too. The first entry that can't be
// read throws and ends the whole listing.
void Server::sendChecksums(const char* pathArgument, const char* nameArgument) {
    std::string path = stripTrailingSlashes(pathArgument).cString();
    std::string name = stripTrailingSlashes(nameArgument).cString();
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        DirHandle dir(opendir(path.c_str()));
        if (!dir)
            throw new Exception(emptyString.append("Cannot read the directory ")
                                    ->append(path.c_str())
                                    ->append(" on the server"));
        while (const dirent* entry = readdir(dir.get())) {
            std::string child = entry->d_name;
            if (child == "." || child == "..")
                continue;
            sendChecksums((path + "/" + child).c_str(), (name + "/" + child).c_str());
        }
        return;
    }

    FileHandle f(fopen(path.c_str(), "rb"));
    if (!f)
        throw new Exception(
            emptyString.append("Cannot read ")->append(path.c_str())->append(" on the server"));
    std::unique_ptr<EVP_MD_CTX, DigestFree> md5(EVP_MD_CTX_new());
    if (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1)
        throw new Exception("MD5 not available");
    std::vector<unsigned char> piece(pieceSize);
    int kilobytes = 0;
    size_t n;
    while ((n = fread(piece.data(), 1, piece.size(), f.get())) > 0) {
        EVP_DigestUpdate(md5.get(), piece.data(), n);
        // Each piece is rounded up to whole KB: 100 bytes count as 1, a full piece as 64, so a
        // progress line is due after 16 full pieces.
        kilobytes += static_cast<int>((n + 1023) / 1024);
        if (kilobytes >= progressKilobytes) {
            sendNumbered(711, emptyString.append(kilobytes)->append(" KB"), 10);
            kilobytes = 0;
        }
    }
    // fread returns 0 at the end of the file and on an error alike; without this test a half-read
    // file would get a checksum that looks valid.
    if (ferror(f.get()))
        throw new Exception(
            emptyString.append("Cannot read ")->append(path.c_str())->append(" on the server"));
    // Sends the rest since the last progress line, even when it is 0, as for an empty file.
    sendNumbered(711, emptyString.append(kilobytes)->append(" KB"), 10);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md5.get(), digest, &length);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    // Two digits per byte, high half first: 0xA3 becomes "a3", and the 16 bytes of an MD5 give 32
    // characters.
    for (unsigned int i = 0; i < length; i++) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    const char* reported = name.c_str();
    if (*reported == '/')
        reported++;
    theLog.log(5, emptyString.append(text.c_str())->append("   ")->append(reported));
    // The log gets the plain name, the client the encoded one, which is owned and released here.
    std::unique_ptr<String> encoded(encodeName(reported));
    sendNumbered(710, emptyString.append(text.c_str())->append("   ")->append(encoded.get()), 10);
}
