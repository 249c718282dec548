#include "IsoVolume.h"

#include "VerifyError.h"

#include <cstring>

namespace {

constexpr size_t sectorSize = SectorDevice::sectorSize;
// Descriptors of one session: more than this means we are not looking at ISO 9660.
constexpr int maxDescriptors = 64;
// A chain of continuation areas longer than this is a loop in a broken image.
constexpr int maxContinuations = 32;
// Directories larger than this are not plausible on a disc and would only exhaust memory.
constexpr uint64_t maxDirectoryBytes = 64 * 1024 * 1024;

uint32_t le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Identifiers carry a version (";1") that no source name has.
std::string withoutVersion(const std::string& id) {
    size_t semi = id.rfind(';');
    if (semi == std::string::npos)
        return id;
    for (size_t i = semi + 1; i < id.size(); i++)
        if (id[i] < '0' || id[i] > '9')
            return id;
    return id.substr(0, semi);
}

bool isJolietEscape(const unsigned char* svd) {
    const unsigned char* e = svd + 88;
    return e[0] == '%' && e[1] == '/' && (e[2] == '@' || e[2] == 'C' || e[2] == 'E');
}

IsoEntry rootFrom(const unsigned char* descriptor) {
    const unsigned char* r = descriptor + 156;
    IsoEntry root;
    root.directory = true;
    root.size = le32(r + 10);
    root.extents.push_back({le32(r + 2) + r[1], le32(r + 10)});
    return root;
}

} // namespace

bool IsoVolume::isPrimaryDescriptor(const unsigned char* s) {
    return s[0] == 1 && memcmp(s + 1, "CD001", 5) == 0 && s[6] == 1;
}

uint32_t IsoVolume::volumeSpaceSize(const unsigned char* descriptor) {
    return le32(descriptor + 80);
}

std::string IsoVolume::preparerOf(const unsigned char* descriptor) {
    std::string text(reinterpret_cast<const char*>(descriptor + 446), 128);
    size_t end = text.find_last_not_of(" \0", std::string::npos, 2);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

IsoVolume::IsoVolume(SectorDevice& disc, uint32_t sessionStart) : device(disc) {
    std::vector<unsigned char> sector(sectorSize);
    bool havePrimary = false;
    IsoEntry jolietRoot;
    bool haveJoliet = false;
    for (int i = 0; i < maxDescriptors; i++) {
        uint64_t lba = static_cast<uint64_t>(sessionStart) + 16 + i;
        if (device.read(lba, 1, sector.data()) != 1 || memcmp(sector.data() + 1, "CD001", 5) != 0)
            break;
        unsigned type = sector[0];
        if (type == 255)
            break;
        if (type == 1 && !havePrimary) {
            if (le16(sector.data() + 128) != sectorSize)
                throw VerifyError(device.path() + ": unsupported logical block size " +
                                  std::to_string(le16(sector.data() + 128)));
            rootEntry = rootFrom(sector.data());
            havePrimary = true;
        } else if (type == 2 && !haveJoliet && isJolietEscape(sector.data())) {
            jolietRoot = rootFrom(sector.data());
            haveJoliet = true;
        }
    }
    if (!havePrimary)
        throw VerifyError(device.path() + ": no ISO 9660 file system at sector " +
                          std::to_string(sessionStart));
    if (rootHasRockRidge()) {
        treeNaming = IsoNaming::RockRidge;
    } else if (haveJoliet) {
        treeNaming = IsoNaming::Joliet;
        rootEntry = jolietRoot;
    }
}

std::vector<unsigned char> IsoVolume::readBytes(uint32_t lba, uint64_t length) {
    if (length > maxDirectoryBytes)
        throw VerifyError(device.path() + ": implausible directory size at sector " +
                          std::to_string(lba));
    size_t count = static_cast<size_t>((length + sectorSize - 1) / sectorSize);
    std::vector<unsigned char> bytes(count * sectorSize);
    if (device.read(lba, count, bytes.data()) != count)
        throw VerifyError(device.path() + ": directory at sector " + std::to_string(lba) +
                          " lies beyond the end of the disc");
    bytes.resize(static_cast<size_t>(length));
    return bytes;
}

bool IsoVolume::rootHasRockRidge() {
    std::vector<unsigned char> dir = readBytes(rootEntry.extents[0].lba, sectorSize);
    unsigned len = dir[0];
    // The "." record has a one-byte identifier, so its system use area starts at 34.
    if (len < 34 + 7 || dir[32] != 1)
        return false;
    SystemUse su;
    parseSystemUse(dir.data() + 34, len - 34, su, 0);
    if (!su.sharingProtocol)
        return false;
    suSkip = su.skip;
    return true;
}

void IsoVolume::parseSystemUse(const unsigned char* area, size_t length, SystemUse& out, int hops) {
    size_t pos = 0;
    uint32_t ceLba = 0, ceOffset = 0, ceLength = 0;
    bool continuation = false;
    while (pos + 4 <= length) {
        const unsigned char* e = area + pos;
        unsigned entryLength = e[2];
        if (entryLength < 4 || pos + entryLength > length)
            break;
        if (e[0] == 'S' && e[1] == 'P' && entryLength >= 7 && e[4] == 0xBE && e[5] == 0xEF) {
            out.sharingProtocol = true;
            out.skip = e[6];
        } else if (e[0] == 'N' && e[1] == 'M' && entryLength >= 5) {
            // "." and ".." flags name nothing we compare.
            if ((e[4] & 0x06) == 0) {
                if (!out.nameContinues)
                    out.name.clear();
                out.name.append(reinterpret_cast<const char*>(e + 5), entryLength - 5);
                out.hasName = true;
                out.nameContinues = (e[4] & 0x01) != 0;
            }
        } else if (e[0] == 'C' && e[1] == 'E' && entryLength >= 28) {
            ceLba = le32(e + 4);
            ceOffset = le32(e + 12);
            ceLength = le32(e + 20);
            continuation = true;
        } else if (e[0] == 'C' && e[1] == 'L' && entryLength >= 12) {
            out.childLink = true;
            out.childLba = le32(e + 4);
        } else if (e[0] == 'R' && e[1] == 'E') {
            out.relocated = true;
        } else if (e[0] == 'S' && e[1] == 'T') {
            break;
        }
        pos += entryLength;
    }
    if (continuation && hops < maxContinuations && ceLength > 0 && ceOffset < sectorSize * 16) {
        std::vector<unsigned char> more =
            readBytes(ceLba, static_cast<uint64_t>(ceOffset) + ceLength);
        parseSystemUse(more.data() + ceOffset, ceLength, out, hops + 1);
    }
}

IsoEntry IsoVolume::entryFromRecord(const unsigned char* r, size_t length, bool& multiExtent,
                                    std::string& identifier) {
    IsoEntry entry;
    unsigned idLength = r[32];
    identifier.assign(reinterpret_cast<const char*>(r + 33), idLength);
    unsigned flags = r[25];
    entry.directory = (flags & 0x02) != 0;
    multiExtent = (flags & 0x80) != 0;
    entry.size = le32(r + 10);
    entry.extents.push_back({le32(r + 2) + r[1], le32(r + 10)});

    if (treeNaming == IsoNaming::Joliet) {
        std::string latin1;
        bool byteWise = true;
        for (unsigned i = 0; i + 1 < idLength; i += 2) {
            uint32_t c = (r[33 + i] << 8) | r[34 + i];
            if (c >= 0xD800 && c < 0xDC00 && i + 3 < idLength) {
                uint32_t low = (r[35 + i] << 8) | r[36 + i];
                if (low >= 0xDC00 && low < 0xE000) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    i += 2;
                }
            }
            appendUtf8(entry.name, c);
            if (c < 0x100)
                latin1 += static_cast<char>(c);
            else
                byteWise = false;
        }
        entry.name = withoutVersion(entry.name);
        if (byteWise && latin1 != entry.name)
            entry.otherName = withoutVersion(latin1);
        return entry;
    }

    entry.name = withoutVersion(identifier);
    if (!entry.directory && entry.name.size() > 1 && entry.name.back() == '.')
        entry.name.pop_back();
    if (treeNaming == IsoNaming::RockRidge) {
        size_t su = 33 + idLength + (idLength % 2 == 0 ? 1 : 0) + suSkip;
        if (su < length) {
            SystemUse info;
            parseSystemUse(r + su, length - su, info, 0);
            if (info.hasName)
                entry.name = info.name;
            if (info.relocated)
                entry.name.clear();
            if (info.childLink) {
                // The real directory lives below the relocation directory; its "." record
                // says how large it is.
                std::vector<unsigned char> first = readBytes(info.childLba, sectorSize);
                entry.directory = true;
                entry.size = le32(first.data() + 10);
                entry.extents = {{info.childLba, le32(first.data() + 10)}};
            }
        }
    }
    return entry;
}

std::vector<IsoEntry> IsoVolume::list(const IsoEntry& directory) {
    std::vector<IsoEntry> entries;
    if (directory.extents.empty())
        return entries;
    const IsoExtent& extent = directory.extents[0];
    std::vector<unsigned char> bytes = readBytes(extent.lba, extent.length);
    bool previousContinues = false;
    std::string previousIdentifier;
    size_t pos = 0;
    while (pos < bytes.size()) {
        unsigned len = bytes[pos];
        if (len == 0) {
            // Records never cross a sector; the rest of this one is padding.
            pos = (pos / sectorSize + 1) * sectorSize;
            continue;
        }
        if (len < 34 || pos + len > bytes.size() || 33u + bytes[pos + 32] > len)
            throw VerifyError(device.path() + ": broken directory record at sector " +
                              std::to_string(extent.lba + pos / sectorSize));
        const unsigned char* r = bytes.data() + pos;
        pos += len;
        bool dotOrDotDot = r[32] == 1 && (r[33] == 0 || r[33] == 1);
        // Associated files belong to other file systems sharing the disc.
        if (dotOrDotDot || (r[25] & 0x04) != 0)
            continue;
        bool continues = false;
        std::string identifier;
        IsoEntry entry = entryFromRecord(r, len, continues, identifier);
        if (previousContinues && !entries.empty() && identifier == previousIdentifier) {
            entries.back().extents.push_back(entry.extents[0]);
            entries.back().size += entry.size;
        } else if (!entry.name.empty()) {
            entries.push_back(std::move(entry));
        }
        previousContinues = continues;
        previousIdentifier = identifier;
    }
    return entries;
}
