// The staging object with the host side of the controller's volumes played
// by the simulator: attach and detach requests go to the partition service,
// and a partition's host folder is the folder that holds its simulated
// contents (testing/ipmisim PartitionVolumes).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "staging/IPMIRequest.h"
#include "staging/MaserPartInfo.h"
#include "staging/SecureMaser.h"
#include "testing/ipmisim/partition_service.h"

namespace stagingtest {

class SimulatedVolumesMaser : public secureMaser {
public:
    explicit SimulatedVolumesMaser(ipmisim::PartitionService &service) : service_(service) {}

    bool AttachPartition(unsigned short staticSet, unsigned short dynamicSet, unsigned short) override
    {
        return sendAttach(0x05, staticSet, dynamicSet);
    }
    bool DetachPartition(unsigned short staticSet, unsigned short dynamicSet, unsigned short, bool) override
    {
        return sendAttach(0x06, staticSet, dynamicSet);
    }
    bool AttachMaserPartition(std::string label) override
    {
        attached.push_back(label);
        if (blockUsb)
            throw static_cast<unsigned char>(65);
        return sendAttach(0x05, maserPartInfo[getPartIndex(label)].bmcPartitionId, 0);
    }
    bool DetachMaserPartition(std::string label) override
    {
        detached.push_back(label);
        return sendAttach(0x06, maserPartInfo[getPartIndex(label)].bmcPartitionId, 0);
    }
    bool getPartDrive(std::string label, std::string *folder) override
    {
        *folder = service_.state.volumes.folders.at(label) + "/";
        return true;
    }
    bool getDynPartDrive(const char *label, char *folder) override
    {
        std::snprintf(folder, 1024, "%s/", service_.state.volumes.folders.at(label).c_str());
        return true;
    }
    bool mountDynPartition() override
    {
        ++mounts;
        return true;
    }
    bool unmountDynPartition() override
    {
        ++unmounts;
        return true;
    }
    void ESX_RemoveEntries(unsigned short, unsigned short, unsigned short) override {}

    std::vector<std::string> attached; // static partitions, by label
    std::vector<std::string> detached;
    bool blockUsb = false; // attaching a static partition throws error 65
    int mounts = 0;        // drop-box mounts without an attach
    int unmounts = 0;

private:
    bool sendAttach(uint8_t subCommand, uint16_t staticSet, uint16_t dynamicSet)
    {
        clearRecord(IPMIReqBuf);
        putLowFirst(IPMIReqBuf, 3, session.handle);
        putLowFirst(IPMIReqBuf, 5, staticSet);
        putLowFirst(IPMIReqBuf, 9, dynamicSet);
        return IPMIRequest(subCommand, &IPMIReqBuf, 13, 7) == 0;
    }

    ipmisim::PartitionService &service_;
};

} // namespace stagingtest
