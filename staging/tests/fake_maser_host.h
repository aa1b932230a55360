// A host side for the staging tests: attach and detach go to the simulated
// partition service as requests, and the "mounted" drop box is the folder
// the simulator backs it with, so the simulator takes the files on detach.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "staging/IPMIRequest.h"
#include "staging/MaserHost.h"
#include "staging/SecureMaser.h"
#include "testing/ipmisim/partition_service.h"

namespace stagingtest {

// Attach, detach and folder lookup are tied together by mounted_: a successful attach sets it, the
// lookup reads it and a detach clears it. The public switches and counters let a test force a
// failure or check what was called.
class FakeMaserHost final : public IMaserHost {
public:
    explicit FakeMaserHost(std::shared_ptr<ipmisim::PartitionService> service) : service_(std::move(service)) {}

    bool IsHalDaemonRunning(secureMaser &) override { return false; }
    bool getLinuxOSVer(secureMaser &maser) override
    {
        maser.osType = osType;
        return true;
    }
    bool udevhalInstall(secureMaser &) override
    {
        ++installs;
        return true;
    }
    bool udevhalUninstall(secureMaser &) override
    {
        ++uninstalls;
        return true;
    }
    bool AttachPartition(secureMaser &maser, unsigned short staticSet, unsigned short dynamicSet,
                         unsigned short) override
    {
        // Thrown before any request is sent. The type matters: a handler for int would not catch
        // an unsigned char.
        if (usbBlocked)
            throw static_cast<unsigned char>(65);
        // The request goes out before failMount is looked at, so that switch imitates a partition
        // the controller attached but the host could not mount.
        if (!send(maser, 0x05, staticSet, dynamicSet) || failMount)
            return false;
        mounted_ = ipmisim::DynamicPartitionFolder(service_->state, position(dynamicSet));
        ::mkdir(mounted_.c_str(), 0755);
        return true;
    }
    bool DetachPartition(secureMaser &maser, unsigned short staticSet, unsigned short dynamicSet, unsigned short,
                         bool) override
    {
        // Cleared before the request, so the folder is no longer offered even if the detach fails.
        mounted_.clear();
        // send stands first in the condition, so the controller still gets the detach when
        // failDetach makes the host report failure.
        return send(maser, 0x06, staticSet, dynamicSet) && !failDetach;
    }
    // 0xFF00 is the swapped form of 0x00FF and selects all eight positions in both sets.
    void DetachAll(secureMaser &maser) override { send(maser, 0x06, 0xFF00, 0xFF00); }
    bool getDynPartDrive(secureMaser &, const char *, char *folder) override
    {
        if (mounted_.empty())
            return false;
        // The caller's buffer must hold at least 1024 bytes; the path ends in a slash so file
        // names can be appended.
        std::snprintf(folder, 1024, "%s/", mounted_.c_str());
        return true;
    }

    int osType = 2;
    bool usbBlocked = false;
    bool failMount = false;
    bool failDetach = false;
    int installs = 0;
    int uninstalls = 0;

private:
    // Turns a wire-order set into the index of its lowest bit: 0x0400 swaps to 0x0004 and gives 2.
    // Returns 8 if none of the low eight bits is set.
    static unsigned position(unsigned short wireSet)
    {
        uint16_t bits = secureMaser::swapBytes(wireSet);
        unsigned p = 0;
        while (p < 8 && (bits & (1u << p)) == 0)
            ++p;
        return p;
    }

    static bool send(secureMaser &maser, uint8_t subCommand, unsigned short staticSet, unsigned short dynamicSet)
    {
        // The request buffer is shared, so it is cleared first; otherwise bytes between the fields
        // set here could remain from an earlier request.
        clearRecord(IPMIReqBuf);
        putLowFirst(IPMIReqBuf, 3, maser.session.handle);
        putLowFirst(IPMIReqBuf, 5, staticSet);
        putLowFirst(IPMIReqBuf, 9, dynamicSet);
        return maser.IPMIRequest(subCommand, &IPMIReqBuf, 13, 7) == kRequestSuccess;
    }

    std::shared_ptr<ipmisim::PartitionService> service_;
    std::string mounted_;
};

} // namespace stagingtest
