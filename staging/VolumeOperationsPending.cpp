// The volume operations until the host-volume layer provides them: no
// partition of the controller can be reached from the host yet, so every
// attach and mount fails (and is logged) and there is no folder to name.
// The dependency-check support probe of the host-detection operations is
// here with them.
#include "staging/IPMIRequest.h"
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

bool secureMaser::mountDynPartition()
{
    MASER_LOG("mountDynPartition: controller volumes are not reachable from this host");
    return false;
}

bool secureMaser::unmountDynPartition()
{
    return true;
}

void secureMaser::ESX_RemoveEntries(unsigned short, unsigned short, unsigned short) {}

char DynMountPoint[1024] = {};

namespace {

// The controller's kind: 0 modular (the kind query answers), 1 monolithic,
// -1 when the query was not sent.
int controllerKind()
{
    _ZLQIPMICommandData record{};
    record.RequestLength = 2;
    record.ResponseLength = 30;
    record.Request[0] = kOEMNetFn;
    record.Request[1] = 0xBD;
    if (!ProcessIPMICommand(&record)) {
        MASER_LOG("IPMI Command ERROR");
        return -1;
    }
    MASER_LOG(record.Response[2] == 0 ? "Modular Kavlo System" : "Monolithic Kavlo System");
    return record.Response[2] == 0 ? 0 : 1;
}

} // namespace

// Asks the capability probe for the firmware level, then the controller's
// kind: modular controllers check dependencies from level 2.20, monolithic
// ones from 1.30.
int secureMaser::isDepCheckSupported()
{
    _ZLQIPMICommandData record{};
    record.RequestLength = 3;
    record.ResponseLength = 30;
    record.Request[0] = kOEMNetFn;
    record.Request[1] = OEM_CAPABILITY_PROBE;
    record.Request[2] = 0x01;
    if (!ProcessIPMICommand(&record)) {
        MASER_LOG("IPMI Command ERROR");
        return -1;
    }
    if (record.Response[2] != 0)
        return 0;
    MASER_LOG("Return Code 0");
    const unsigned major = record.Response[3];
    const unsigned minor = record.Response[4];
    if (controllerKind() == 0)
        return minor >= 20 && major >= 2 ? 1 : 0;
    return minor >= 30 && major >= 1 ? 1 : 0;
}
