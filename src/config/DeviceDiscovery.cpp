// Device discovery: the writer list is built from cdrecord's bus scan or from the
// `devices` list, and every drive's capabilities become its speed items.
#include "config/Config.h"

#include "config/DriveCapabilities.h"
#include "config/SysfsDrives.h"
#include "config/ToolPath.h"
#include "foundation/Exception.h"
#include "foundation/FileIO.h"
#include "foundation/Integer.h"
#include "foundation/Log.h"
#include "foundation/NoSuchElementException.h"
#include "foundation/Path.h"
#include "foundation/Process.h"
#include "foundation/RootGate.h"
#include "foundation/StringTokenizer.h"
#include "foundation/Words.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

String Config::procIdeDir{"/proc/ide"};
String Config::sysfsDir{"/sys"};

namespace {

[[noreturn]] void fail(const std::string& message, const std::string& help = "") {
    throw new Exception(emptyString.append(message.c_str()), emptyString.append(help.c_str()));
}

void logText(int level, const std::string& text) {
    theLog.log(level, text.c_str());
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// A cdrecord run with the given device argument (none when empty) and options.
void startCdrecord(Process& cdrecord, const char* dev, std::initializer_list<const char*> args) {
    if (dev != nullptr) {
        cdrecord.addArgString(emptyString.append("dev=")->append(dev));
        // The site's options for its tool, as on every run on a drive.
        cdrecord.addArgs(theConfig.getActiveValue("cdrecordArgs").cString());
    }
    for (const char* a : args)
        cdrecord.addArgString(emptyString.append(a));
    cdrecord.setOutputLog(nullptr);
    cdrecord.start(nullptr, false);
}

// The three words of a root gate "-listIDEDevices" line: path, media kind, driver.
struct IdeDevice {
    std::string path;
    std::string media;
    std::string driver;
    bool nativeCdrom() const { return media == "cdrom" && driver.rfind("ide-cd", 0) == 0; }
};

IdeDevice ideDevice(const char* line) {
    IdeDevice d;
    std::string* fields[] = {&d.path, &d.media, &d.driver};
    std::vector<std::string> words = splitWords(line);
    for (size_t n = 0; n < words.size() && n < 3; n++)
        *fields[n] = words[n];
    return d;
}

// The media beyond CDs and single-layer DVDs that a "-prcap" line says the drive
// takes: the capability page tells of DVD-RAM, the profile list ("Profile: 0x0043
// (BD-RE)", as both cdrecord dialects print it) of the rest. BD-R counts in both of
// its recording modes, DVD-R DL in both of its layer modes.
std::vector<const char*> newerMediaOf(const std::string& line) {
    std::vector<const char*> media;
    if (contains(line, "Does write DVD-RAM"))
        media.push_back("DVD-RAM");
    size_t at = line.find("Profile: 0x");
    if (at == std::string::npos)
        return media;
    static const std::pair<const char*, const char*> profiles[] = {
        {"002B", "DVD+R-DL"}, {"0015", "DVD-R-DL"}, {"0016", "DVD-R-DL"}, {"0012", "DVD-RAM"},
        {"0041", "BD-R"},     {"0042", "BD-R"},     {"0043", "BD-RE"}};
    std::string code = line.substr(at + 11, 4);
    for (char& c : code)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (const auto& [number, medium] : profiles)
        if (code == number)
            media.push_back(medium);
    return media;
}

void swapEntries(WriterEntry& a, WriterEntry& b) {
    WriterEntry kept = a;
    a = b;
    b = kept;
}

} // namespace

int WriterEntry::speedFor(const char* type) const {
    static const std::pair<const char*, int WriterEntry::*> speeds[] = {
        {"CD", &WriterEntry::speedCD},
        {"CD-R", &WriterEntry::speedCDR},
        {"CD-RW", &WriterEntry::speedCDRW},
        {"DVD", &WriterEntry::speedDVD},
        {"DVD-R", &WriterEntry::speedDVDR},
        {"DVD-RW", &WriterEntry::speedDVDRW},
        {"DVD+R", &WriterEntry::speedDVDPlusR},
        {"DVD+RW", &WriterEntry::speedDVDPlusRW},
        {"DVD+R-DL", &WriterEntry::speedDVDPlusRDL},
        {"DVD-R-DL", &WriterEntry::speedDVDRDL},
        {"DVD-RAM", &WriterEntry::speedDVDRAM},
        {"BD-R", &WriterEntry::speedBDR},
        {"BD-RE", &WriterEntry::speedBDRE}};
    for (const auto& [name, field] : speeds)
        if (strcmp(type, name) == 0)
            return this->*field;
    return 0;
}

void Config::discoverDevices() {
    cdReaderFound = false;
    writerCount = 0;
    for (WriterEntry& entry : writers) {
        entry.rawDevice.assign("");
        entry.genericDevice.assign("");
    }
    maxSpeed = 1;
    int ideCount = 0;
    std::string kernelHint;

    for (const String& line : RootGate::listIDEDevices()) {
        theLog.log(5, line.cString());
        IdeDevice d = ideDevice(line.cString());
        if (d.nativeCdrom()) {
            ideCount++;
            size_t slash = d.path.rfind('/');
            if (!kernelHint.empty())
                kernelHint += " ";
            kernelHint +=
                (slash == std::string::npos ? d.path : d.path.substr(slash + 1)) + "=ide-scsi";
            logText(3, d.media + ": " + d.path);
        }
    }

    std::string devices = getActiveValue("devices").cString();
    bool scanFailed = false;
    if (contains(devices, "auto")) {
        {
            Process scan(getToolPath("cdrecord").cString());
            startCdrecord(scan, nullptr, {"-scanbus"});
            parseScanbus(scan, "");
            scanFailed = scan.getResult() != 0;
        }
        // cdrecord fails its scan when the kernel offers no SCSI generic device at
        // all; on such a machine the news is that there is no drive.
        if (scanFailed && !getActiveBoolean("simulation") &&
            SysfsDrives(sysfsDir.cString()).drives().empty()) {
            logText(2, std::string("Config::discoverDevices(): no CD/DVD drive below ") +
                           sysfsDir.cString());
            scanFailed = false;
        }
        if (ideCount >= 1) {
            int first = writerCount;
            {
                Process scan(getToolPath("cdrecord").cString());
                startCdrecord(scan, "ATAPI", {"-scanbus"});
                parseScanbus(scan, "ATAPI");
                scan.getResult();
            }
            // Kernels with native ATAPI support address the drives by their IDE path.
            if (getActiveBoolean("ATAPIRawDeviceSupport")) {
                int next = first;
                for (const String& line : RootGate::listIDEDevices()) {
                    IdeDevice d = ideDevice(line.cString());
                    if (!d.nativeCdrom() || next >= writerCount)
                        continue;
                    writers[next].dev.assign(d.path.c_str());
                    writers[next].rawDevice.assign(d.path.c_str());
                    next++;
                    logText(3, "ATAPI: " + d.path);
                }
            }
        }
    } else {
        StringTokenizer list(devices.c_str(), " )(;");
        while (list.hasMoreTokens()) {
            std::string dev;
            try {
                dev = list.nextToken(" )(;");
            } catch (NoSuchElementException* e) {
                delete e;
                break;
            }
            // "A(a), B(b)": the comma stands alone between the entries.
            if (dev == ",")
                continue;
            std::string raw;
            try {
                raw = list.nextToken(" ;)");
            } catch (NoSuchElementException* e) {
                // No raw device given: the entry fails below as a writer that cannot be found.
                delete e;
            }
            std::string identity = std::string("'") + inquireDevice(dev.c_str()).cString();
            addDevice(dev.c_str(), raw.c_str(), identity.c_str());
        }
    }

    sortWriters();
    logText(2, "writers = " + std::to_string(writerCount));

    if (scanFailed || writerCount == 0) {
        std::string message =
            scanFailed ? "Error running \"cdrecord -scanbus\"" : "Cannot autodetect a writer.";
        std::string help = !kernelHint.empty()
                               ? "Add \"" + kernelHint + "\" to your kernel boot parameters!"
                               : "Install a CD- or DVD-writer or try the <a "
                                 "href=\"/config/general.html\">simulation mode</h3></a>!";
        fail(message, help);
    }
    std::string spool = getDirectory("spoolDir").cString();
    if (spool == "/")
        spool = "";
    for (int i = 0; i < writerCount; i++) {
        WriterEntry& entry = writers[i];
        if (entry.rawDevice.isEmpty())
            fail(std::string("Cannot find writer ") + entry.dev.cString());
        entry.imageFile.assign((spool + "/cdimage" + std::to_string(i) + ".iso").c_str());
        logText(2, std::string("writer = [") + entry.dev.cString() + "], writerRawDevice = [" +
                       entry.rawDevice.cString() + "]" +
                       (entry.genericDevice.isEmpty()
                            ? std::string()
                            : std::string(", generic = [") + entry.genericDevice.cString() + "]"));
    }
}

void Config::parseScanbus(Process& scan, const char* prefix) {
    std::string pre = prefix != nullptr ? prefix : "";
    int count = 0;
    bool parsing = true;
    while (const char* text = scan.nextLine(0)) {
        if (!parsing)
            continue; // read to the end, so that the scan can finish
        std::string line = text;
        // The plain scan lists the ATA transport's drives again; the ATAPI scan takes them.
        if (line.rfind("devname: ", 0) == 0 && contains(line, "ATA") && pre.empty()) {
            parsing = false;
            continue;
        }
        if (!contains(line, "CD-ROM") && !contains(line, "WORM"))
            continue;
        logText(3, line);
        int bus = 0;
        int target = 0;
        int lun = 0;
        if (sscanf(line.c_str(), "%d,%d,%d", &bus, &target, &lun) != 3)
            continue;
        std::string dev = (pre.empty() ? "" : pre + ":") + std::to_string(bus) + "," +
                          std::to_string(target) + "," + std::to_string(lun);
        String raw = rawDevicePath(bus, target, lun, count, pre.c_str());
        if (addDevice(dev.c_str(), raw.cString(), line.c_str()) >= 0)
            count++;
    }
}

String Config::rawDevicePath(int bus, int target, int lun, int ordinal, const char* prefix) {
    bool atapi = prefix != nullptr && strcmp(prefix, "ATAPI") == 0;
    // The kernel names each drive's node below sysfs by its address; the order of a
    // scan says nothing when SATA and USB drives are mixed. An emulated bus is not
    // this machine's: its drives answer to the node names by their position.
    if (!atapi && !theConfig.getActiveBoolean("simulation")) {
        SysfsDrives sysfs(sysfsDir.cString());
        const SysfsDrive* drive = sysfs.atBusAddress(bus, target, lun);
        if (drive != nullptr && !drive->blockDevice.empty())
            return String(drive->blockDevice.c_str());
        logText(1, "Config::rawDevicePath(): no CD/DVD drive at " + std::to_string(bus) + "," +
                       std::to_string(target) + "," + std::to_string(lun) + " below " +
                       sysfsDir.cString());
        return String("");
    }
    if (atapi) {
        int found = 0;
        for (char letter = 'a'; letter <= 'z'; letter++) {
            std::string media;
            std::string path = std::string(procIdeDir.cString()) + "/hd" + letter + "/media";
            if (!readWholeFile(path.c_str(), media) || media.rfind("cdrom", 0) != 0)
                continue;
            if (++found == ordinal + 1)
                return String((std::string("/dev/hd") + letter).c_str());
        }
    }
    std::string scd = "/dev/scd" + std::to_string(ordinal);
    if (pathExists(scd))
        return String(scd.c_str());
    return String(("/dev/sr" + std::to_string(ordinal)).c_str());
}

int Config::addDevice(const char* dev, const char* rawDevice, const char* identityText) {
    std::string text = identityText != nullptr ? identityText : "";
    size_t quote = text.find('\'');
    if (quote == std::string::npos)
        return -1;
    if (writerCount >= maxWriters) {
        logText(1, std::string("Config::addDevice(): more than 20 drives, ") + dev + " left out");
        return -1;
    }
    std::string display;
    std::string key = "device.";
    int quotes = 0;
    for (size_t i = quote + 1; i < text.size(); i++) {
        char c = text[i];
        if (c == '\'') {
            if (++quotes == 3)
                break;
            continue;
        }
        display += c;
        // Only printable letters name the items, so that a key never breaks a file line.
        if (c > ' ' && c < 127 && c != '=')
            key += c;
    }
    logText(5, key);

    std::string identity;
    for (int number = 1;; number++) {
        identity = key + "-" + std::to_string(number);
        bool taken = false;
        for (int j = 0; j < writerCount && !taken; j++) {
            if (!writers[j].identity.equals(identity.c_str()))
                continue;
            // The same drive seen again through the ATAPI transport.
            if (strncmp(dev, "ATAPI", 5) == 0 && !writers[j].dev.startsWith("ATAPI"))
                return -1;
            taken = true;
        }
        if (!taken)
            break;
    }

    static const char* const allMedia[] = {"CD",    "CD-R",   "CD-RW", "DVD",
                                           "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};
    int missing = 0;
    for (const char* medium : allMedia)
        if (findItem((identity + "." + medium).c_str()) == nullptr)
            missing++;
    // Every drive needs its eight items; a drive without room for them is left out
    // rather than half described.
    if (itemCount + missing > maxItems) {
        logText(1, "Config::addDevice(): no room for the items of " + identity + ", " + dev +
                       " left out");
        return -1;
    }

    std::string mounts;
    if (!readWholeFile("/proc/mounts", mounts))
        fail("Cannot open /proc/mounts");
    // A mounted drive belongs to the system: it is neither read nor probed for media.
    bool mounted = *rawDevice != '\0' && contains(mounts, (std::string(rawDevice) + " ").c_str());

    auto item = [&identity](const char* medium) { return identity + "." + medium; };
    auto ensure = [this, &item](const char* medium, int value) {
        std::string name = item(medium);
        if (findItem(name.c_str()) != nullptr)
            return;
        auto created = std::make_unique<ConfigItem>(name.c_str(), new Integer(value));
        addItem(created.get());
        created.release();
    };
    // The newer media get their items only on drives that report them; a full item
    // table leaves such a medium out rather than the drive.
    auto ensureIfRoom = [this, &item, &ensure, &identity](const char* medium, int value) {
        if (findItem(item(medium).c_str()) != nullptr)
            return;
        if (itemCount >= maxItems) {
            logText(1, "Config::addDevice(): no room for " + item(medium) + ", " + medium +
                           " left out");
            return;
        }
        ensure(medium, value);
    };
    if (!mounted) {
        ensure("CD", 16);
        if (getActiveInt(item("CD").c_str()) >= 1)
            cdReaderFound = true;
    }

    {
        Process prcap(getToolPath("cdrecord").cString());
        startCdrecord(prcap, dev, {"-prcap"});
        DriveCapabilities reported;
        std::vector<const char*> newer;
        int lines = 0;
        while (const char* l = prcap.nextLine(0)) {
            lines++;
            reported.readLine(l);
            for (const char* medium : newerMediaOf(l))
                newer.push_back(medium);
        }
        prcap.getResult();
        // cdrskin has no "-prcap"; its "-atip" tells the modes it writes in and its speed.
        if (reported.noPrcap) {
            Process atip(getToolPath("cdrecord").cString());
            startCdrecord(atip, dev, {"-atip"});
            while (const char* l = atip.nextLine(0)) {
                lines++;
                reported.readLine(l);
            }
            atip.getResult();
        }
        // The speeds the drive reports; the old fixed ones only where it names none.
        int cd = reported.cdSpeed;
        int dvd = reported.dvdSpeed > 0 ? reported.dvdSpeed : 2;
        // A mounted drive belongs to the system and gets no new items.
        if (!mounted) {
            if (reported.writesCdR)
                ensure("CD-R", cd > 0 ? cd : 8);
            if (reported.writesCdRW)
                ensure("CD-RW", cd > 0 ? cd : 4);
            if (getActiveBoolean("DVDSupport")) {
                if (reported.writesDvdR) {
                    ensure("DVD-R", dvd);
                    ensure("DVD-RW", dvd);
                }
                bool byName = lines >= 1 && contains(display, "DVD+");
                if (byName || reported.writesDvdPlusR())
                    ensure("DVD+R", dvd);
                if (byName || reported.writesDvdPlusRW())
                    ensure("DVD+RW", dvd);
                for (const char* medium : newer)
                    ensureIfRoom(medium, 2);
            }
        }
    }

    WriterEntry& entry = writers[writerCount];
    entry.dev.assign(dev);
    entry.identity.assign(identity.c_str());
    entry.name.assign(display.c_str());
    entry.rawDevice.assign(rawDevice);
    entry.genericDevice.assign("");
    if (!getActiveBoolean("simulation")) {
        SysfsDrives sysfs(sysfsDir.cString());
        const SysfsDrive* node = sysfs.byNode(rawDevice);
        if (node != nullptr)
            entry.genericDevice.assign(node->genericDevice.c_str());
    }
    auto speed = [&](const char* medium) {
        ensure(medium, 0);
        return getActiveInt(item(medium).c_str());
    };
    entry.speedCD = speed("CD");
    entry.speedCDR = speed("CD-R");
    entry.speedCDRW = speed("CD-RW");
    entry.speedDVD = speed("DVD");
    entry.speedDVDR = speed("DVD-R");
    entry.speedDVDRW = speed("DVD-RW");
    entry.speedDVDPlusR = speed("DVD+R");
    entry.speedDVDPlusRW = speed("DVD+RW");
    // Present only when the drive reported them at some discovery (0 otherwise).
    auto reported = [&](const char* medium) {
        return findItem(item(medium).c_str()) != nullptr ? getActiveInt(item(medium).c_str()) : 0;
    };
    entry.speedDVDPlusRDL = reported("DVD+R-DL");
    entry.speedDVDRDL = reported("DVD-R-DL");
    entry.speedDVDRAM = reported("DVD-RAM");
    entry.speedBDR = reported("BD-R");
    entry.speedBDRE = reported("BD-RE");
    std::string media;
    for (const char* medium : WriterEntry::writableMedia) {
        if (entry.speedFor(medium) < 1)
            continue;
        if (!media.empty())
            media += ", ";
        media += medium;
    }
    entry.media.assign(media.empty() ? "-" : media.c_str());
    logText(3, "Config::addDevice(): " + identity + " [" + dev +
                   "], media = " + entry.media.cString());
    int index = writerCount++;
    maxSpeed = std::max(maxSpeed, getActiveInt(item("CD-R").c_str()));
    return index;
}

String Config::inquireDevice(const char* dev) {
    std::string answer;
    Process inquiry(getToolPath("cdrecord").cString());
    startCdrecord(inquiry, dev, {"-inq"});
    while (const char* l = inquiry.nextLine(0)) {
        std::string line = l;
        if (line.rfind("Vendor_info", 0) != 0 && line.rfind("Identifikation", 0) != 0 &&
            line.rfind("Revision", 0) != 0)
            continue;
        size_t open = line.find('\'');
        if (open == std::string::npos)
            continue;
        size_t close = line.find('\'', open + 1);
        std::string part = line.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                            : close - open - 1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
            part.pop_back();
        if (!answer.empty())
            answer += " ";
        answer += part;
    }
    if (inquiry.getResult() != 0)
        fail(std::string("Error running cdrecord dev=") + dev + " -inq");
    return String(answer.c_str());
}

void Config::refreshDeviceName(int index) {
    String name = inquireDevice(writers[index].dev.cString());
    if (!name.isEmpty())
        writers[index].name = name;
}

void Config::sortWriters() {
    // A selection order: the first reader or the fastest writer moves to the front.
    for (int i = 0; i < writerCount; i++) {
        for (int j = i + 1; j < writerCount; j++) {
            bool iWriter = writers[i].isWriter();
            bool jWriter = writers[j].isWriter();
            if ((iWriter && !jWriter) ||
                (iWriter == jWriter && writers[i].speedCDR < writers[j].speedCDR))
                swapEntries(writers[i], writers[j]);
        }
    }
}
