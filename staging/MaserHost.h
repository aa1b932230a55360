// The host side of the controller's volumes as the staging object uses it:
// operating-system detection, the udev rules and HAL daemon, and attaching,
// mounting, unmounting and detaching partitions. Production uses the host
// volumes code; tests install a host whose "mounted" drop box is a folder
// the simulated controller owns.
#pragma once

#include <string>

class secureMaser;

// The drop box's folder as the copy code uses it ("/tmp/SECUPD/" and the
// like; always ends in "/"), and the manifest's path inside it.
extern char DynMountPoint[1024];
extern char targetFilePath[1024];

class IMaserHost {
public:
    virtual ~IMaserHost() = default;
    virtual bool IsHalDaemonRunning(secureMaser &maser) = 0;
    // Fills maser.osType; false when the detection cannot run.
    virtual bool getLinuxOSVer(secureMaser &maser) = 0;
    virtual bool udevhalInstall(secureMaser &maser) = 0;
    virtual bool udevhalUninstall(secureMaser &maser) = 0;
    // Attach (and mount) / unmount (and detach) partitions by their wire-order
    // sets; an unusable USB storage driver is TORQ error 65, thrown.
    virtual bool AttachPartition(secureMaser &maser, unsigned short staticSet, unsigned short dynamicSet,
                                 unsigned short row) = 0;
    virtual bool DetachPartition(secureMaser &maser, unsigned short staticSet, unsigned short dynamicSet,
                                 unsigned short row, bool verbose) = 0;
    virtual void DetachAll(secureMaser &maser) = 0;
    // Writes the mounted volume's folder (ending in "/") into folder.
    virtual bool getDynPartDrive(secureMaser &maser, const char *label, char *folder) = 0;
};

IMaserHost &MaserHost();
// A null argument restores the production host.
void SetMaserHost(IMaserHost *host);
