#include "Sandbox.h"

#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int Sandbox::freePort() {
    // Test programs run side by side, and a port one of them was handed stays free
    // until its daemon binds it: another could be handed the same one meanwhile. So a
    // port handed out is also locked (a lock file per port, held until this program
    // ends), and a port locked by any test program is passed over.
    const std::string locks = "/tmp/qvbtest-ports";
    mkdir(locks.c_str(), 01777);
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            throw std::runtime_error("cannot find a free port");
        }
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        close(fd);
        int port = ntohs(address.sin_port);
        std::string lockFile = locks + "/" + std::to_string(port);
        int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0)
            return port; // no place for locks: the port as the kernel gave it
        if (flock(lock, LOCK_EX | LOCK_NB) == 0)
            return port; // the descriptor stays open, and the lock with it
        close(lock);
    }
    throw std::runtime_error("cannot find a free port that no other test holds");
}

Sandbox::Sandbox() : dir("qvbsandbox"), simDrives(dir.file("sim")), portNo(freePort()) {
    for (const char* sub : {"etc", "spool", "log", "projects", "export", "http", "sim"})
        std::filesystem::create_directories(path(sub));
    simDrives.addDrive("cd", "--cd");
    simDrives.addDrive("dvd", "--dvd");
    driveNames = {"cd", "dvd"};
    std::filesystem::copy_file(std::string(QVB_SOURCE_DIR) + "/etc/mime.types",
                               path("etc/mime.types"));
    // The server checks its accounts file only when it does not run as root.
    if (geteuid() != 0)
        writeFile(path("etc/accounts"), "");
    // Simulation mode: the drive tools are the emulator's, the rest are the Debian ones.
    std::string bin = QVB_BIN_DIR;
    set("simulation", "on");
    set("cdrecordSimulationPath", bin + "/cdrecord-dummy");
    set("cdrdaoSimulationPath", bin + "/cdrdao-dummy");
    set("growisofsSimulationPath", bin + "/growisofs-dummy");
    set("dvd+rw-formatSimulationPath", bin + "/dvd+rw-format-dummy");
    set("dvd+rw-mediainfoPath", bin + "/dvd+rw-mediainfo-dummy");
    set("verifySimulationPath", bin + "/QVBverify-dummy");
    set("verifyPath", bin + "/QVBverify");
    set("rootGatePath", bin + "/QVBrootGate");
    set("setSchedulerPath", bin + "/setScheduler");
    set("cdrecordInternalPath", bin + "/cdrecord-dummy");
    set("cdrdaoInternalPath", bin + "/cdrdao-dummy");
    set("readcdInternalPath", bin + "/readcd-dummy");
    set("mkisofsInternalPath", "/usr/bin/genisoimage");
    set("mkisofsPath", "/usr/bin/genisoimage");
    set("cdrecordPath", "/usr/bin/wodim");
    set("cdrdaoPath", "/usr/bin/cdrdao");
    set("readcdPath", "/usr/bin/readom");
    set("growisofsPath", "/usr/bin/growisofs");
    set("dvd+rw-formatPath", "/usr/bin/dvd+rw-format");
    set("mpg123Path", "/usr/bin/mpg123");
    set("ogg123Path", "/usr/bin/ogg123");
    set("soxPath", "/usr/bin/sox");
    set("portNo", std::to_string(portNo));
    set("logDir", logDir());
    set("spoolDir", path("spool"));
    set("projectsDir", path("projects"));
    set("exportDir", path("export"));
    set("httpDir", path("http"));
    set("logLevel", "5");
    // Test clients send at once; a silent one is a command session after a moment.
    set("sniffMilliseconds", "200");
    // Test daemons stay off the network's DNS-SD unless a test is about a site.
    set("announceService", "off");
    writeConfig();
    writeRootConfig();
}

void Sandbox::addReader() {
    simDrives.addDrive("reader", "--reader");
    driveNames.push_back("reader");
}

void Sandbox::addBdWriter() {
    simDrives.addDrive("bd", "--bd");
    driveNames.push_back("bd");
}

void Sandbox::useHardwareEmulation() {
    std::string bin = QVB_BIN_DIR;
    set("simulation", "off");
    set("growisofsPath", bin + "/growisofs-dummy");
    set("dvd+rw-formatPath", bin + "/dvd+rw-format-dummy");
    std::string devices;
    for (const std::string& name : driveNames) {
        std::string disc = simDrives.device(name);
        devices += (devices.empty() ? "" : " ") + disc + "(" + disc + ")";
    }
    set("devices", devices);
}

std::vector<std::string> Sandbox::environment() const {
    std::vector<std::string> all = simDrives.environment();
    all.insert(all.end(), extraEnvironment.begin(), extraEnvironment.end());
    return all;
}

void Sandbox::installWebDirectory() const {
    std::filesystem::copy(std::string(QVB_SOURCE_DIR) + "/www", path("http"),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
}

void Sandbox::set(const std::string& key, const std::string& value) {
    if (value.empty())
        settings.erase(key);
    else
        settings[key] = value;
}

std::string Sandbox::get(const std::string& key) const {
    auto found = settings.find(key);
    return found == settings.end() ? "" : found->second;
}

void Sandbox::writeConfig() const {
    std::string text = "# test installation\n";
    for (const auto& [key, value] : settings)
        text += key + "=" + value + "\n";
    text += rawLines;
    writeFile(configFile(), text);
}

void Sandbox::writeRootConfig() const {
    const passwd* user = getpwuid(geteuid());
    const group* grp = getgrgid(getegid());
    std::string text;
    if (user != nullptr)
        text += std::string("user=") + user->pw_name + "\n";
    if (grp != nullptr)
        text += std::string("group=") + grp->gr_name + "\n";
    writeFile(configFile() + "-root", text);
}
