#pragma once

#include "config/Config.h"
#include "support/TempDir.h"

#include <filesystem>
#include <string>

// A sysfs tree laid out as the kernel does it, for the SCSI devices a test names; while
// it lives, discovery reads it instead of /sys.
class FakeSysfs {
public:
    FakeSysfs() : saved(Config::sysfsDir) { Config::sysfsDir.assign(dir.path().c_str()); }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;
    ~FakeSysfs() { Config::sysfsDir = saved; }

    // A device at "H:C:T:L" of SCSI type `type` (5 CD/DVD, 0 disk) with a block node
    // ("sr1", or "" for none) and a generic node ("sg2", or ""), each with the device
    // number ("major:minor") given.
    void add(const std::string& address, int type, const std::string& block,
             const std::string& generic, const std::string& blockNumber = "11:0",
             const std::string& genericNumber = "21:0") const {
        std::string host = address.substr(0, address.find(':'));
        std::string device = "devices/pci0000:00/host" + host + "/target" +
                             address.substr(0, address.rfind(':')) + "/" + address;
        dir.write(device + "/type", std::to_string(type) + "\n");
        if (!block.empty())
            node("block/" + block, "../../" + device, blockNumber);
        if (!generic.empty())
            node("class/scsi_generic/" + generic, "../../../" + device, genericNumber);
    }

private:
    void node(const std::string& at, const std::string& device, const std::string& number) const {
        dir.write(at + "/dev", number + "\n");
        std::filesystem::create_directory_symlink(device, dir.file(at + "/device"));
    }

    TempDir dir{"qvbsysfs"};
    String saved;
};
