#include "staging/MaserHost.h"

#include "staging/SecureMaser.h"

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
    void DetachAll(secureMaser &) override {}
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
