// USB storage driver control and hardware-API library installation.
//
// Not built yet: until these operations are implemented they answer as a
// system on which neither is available, and they run no command. Nothing
// on the engine's current roads calls them.
#include "cm_CMBaseUtils/platform/LinuxImpl.h"

#include <sys/utsname.h>
#include <strings.h>

bool CLinuxImpl::isMORVIInstalled() { return false; }
int CLinuxImpl::InstallMorvi() { return 1; }
int CLinuxImpl::UninstallMorvi() { return 0; }
LIBHANDLE CLinuxImpl::LoadMorviLibrary(std::string) { return nullptr; }
bool CLinuxImpl::isVASKMORVIInstalled() { return false; }

// USB storage counts as unavailable, so a caller refuses to depend on it.
bool CLinuxImpl::isUSBblocklisted() { return true; }
void CLinuxImpl::unloadUSB() {}
bool CLinuxImpl::isUSBStorageStaticallyLinked() { return false; }

bool CLinuxImpl::isESXiSystem()
{
    struct utsname name {};
    if (::uname(&name) != 0)
        return false;
    return ::strcasecmp(name.sysname, "VMkernel") == 0;
}

bool CLinuxImpl::isESXSystem() { return false; }
