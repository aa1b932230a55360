// Operating-system edge of the USB storage driver control and of the
// hardware-API library installation: shell commands, pauses, the kernel's
// system name and the VMware release file. Production uses the real calls;
// tests install their own environment for the whole process.
#pragma once

#include <string>

namespace cmbase {

class IDriverEnvironment {
public:
    virtual ~IDriverEnvironment() = default;
    // Raw status of system(command).
    virtual int RunShell(const std::string &command) = 0;
    virtual void SleepSeconds(unsigned int seconds) = 0;
    // The kernel's system name (uname); false when uname fails.
    virtual bool SystemName(std::string &name) = 0;
    // First line of /etc/vmware-release (at most 1023 characters); false
    // when the file does not exist or cannot be read.
    virtual bool VmwareReleaseLine(std::string &line) = 0;
    // Prefix put before the fixed system folders of the hardware-API
    // library ("" in production).
    virtual std::string FolderRoot() = 0;
};

IDriverEnvironment &DriverEnvironment();
// A null argument restores the production environment.
void SetDriverEnvironment(IDriverEnvironment *environment);

} // namespace cmbase
