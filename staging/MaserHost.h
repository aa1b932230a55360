// The host preparation the staging object does when it is made and undoes
// when it goes: operating-system detection, the udev rules and HAL daemon,
// and detaching every partition once the session is granted. Production
// uses the host volumes code; tests install their own host.
#pragma once

class secureMaser;

class IMaserHost {
public:
    virtual ~IMaserHost() = default;
    virtual bool IsHalDaemonRunning(secureMaser &maser) = 0;
    // Fills maser.osType; false when the detection cannot run.
    virtual bool getLinuxOSVer(secureMaser &maser) = 0;
    virtual bool udevhalInstall(secureMaser &maser) = 0;
    virtual bool udevhalUninstall(secureMaser &maser) = 0;
    virtual void DetachAll(secureMaser &maser) = 0;
};

IMaserHost &MaserHost();
// A null argument restores the production host.
void SetMaserHost(IMaserHost *host);
