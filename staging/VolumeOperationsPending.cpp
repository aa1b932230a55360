// The volume operations until the host-volume layer provides them: no
// partition of the controller can be reached from the host yet, so every
// attach fails (and is logged) and there is no folder to name.
#include "staging/SecureMaser.h"
#include "staging/ZLQIPMIUtil.h"

bool secureMaser::AttachPartition(unsigned short, unsigned short, unsigned short)
{
    MASER_LOG("AttachPartition: controller volumes are not reachable from this host");
    return false;
}

bool secureMaser::DetachPartition(unsigned short, unsigned short, unsigned short, bool)
{
    return false;
}

bool secureMaser::AttachMaserPartition(std::string)
{
    MASER_LOG("AttachMaserPartition: controller volumes are not reachable from this host");
    return false;
}

bool secureMaser::DetachMaserPartition(std::string)
{
    return false;
}

bool secureMaser::getPartDrive(std::string, std::string *)
{
    return false;
}

bool secureMaser::getDynPartDrive(const char *, char *)
{
    return false;
}

char DynMountPoint[1024] = {};
