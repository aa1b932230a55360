#include "staging/MaserHost.h"

#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

char DynMountPoint[1024] = "";
char targetFilePath[1024] = "";

namespace {

// Until the host volumes code is wired in, the host side recognises no
// operating system: the staging object then reports an unsupported system
// and stages nothing, and nothing on the host is touched.
class HostWithoutVolumes final : public IMaserHost {
public:
    bool IsHalDaemonRunning(secureMaser &) override { return false; }
    bool getLinuxOSVer(secureMaser &) override { return true; }
    bool udevhalInstall(secureMaser &) override { return true; }
    bool udevhalUninstall(secureMaser &) override { return true; }
    bool AttachPartition(secureMaser &, unsigned short, unsigned short, unsigned short) override { return false; }
    bool DetachPartition(secureMaser &, unsigned short, unsigned short, unsigned short, bool) override
    {
        return false;
    }
    void DetachAll(secureMaser &) override {}
    bool getDynPartDrive(secureMaser &, const char *, char *) override { return false; }
};

HostWithoutVolumes productionHost;
IMaserHost *currentHost = &productionHost;

} // namespace

IMaserHost &MaserHost()
{
    return *currentHost;
}

void SetMaserHost(IMaserHost *host)
{
    currentHost = host != nullptr ? host : &productionHost;
}
