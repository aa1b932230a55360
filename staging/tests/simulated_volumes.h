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

// Base: secureMaser or a class derived from it (the rollback driver).
template <class Base>
class SimulatedVolumes : public Base {
public:
    explicit SimulatedVolumes(ipmisim::PartitionService &service) : service_(service) {}

    bool AttachPartition(unsigned short staticSet, unsigned short dynamicSet, unsigned short) override
    {
        if (blockUsb)
            throw static_cast<unsigned char>(65);
        return sendAttach(0x05, staticSet, dynamicSet) && !failMount;
    }
    bool DetachPartition(unsigned short staticSet, unsigned short dynamicSet, unsigned short, bool) override
    {
        return sendAttach(0x06, staticSet, dynamicSet) && !failDetach;
    }
    bool AttachMaserPartition(std::string label) override
    {
        attached.push_back(label);
        if (blockUsb)
            throw static_cast<unsigned char>(65);
        return sendAttach(0x05, maserPartInfo[this->getPartIndex(label)].bmcPartitionId, 0);
    }
    bool DetachMaserPartition(std::string label) override
    {
        detached.push_back(label);
        return sendAttach(0x06, maserPartInfo[this->getPartIndex(label)].bmcPartitionId, 0);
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
    bool blockUsb = false;   // every attach throws error 65
    bool failMount = false;  // the attached drop box is never found on the host
    bool failDetach = false; // the detach request goes out but fails
    int mounts = 0;          // drop-box mounts without an attach
    int unmounts = 0;

private:
    bool sendAttach(uint8_t subCommand, uint16_t staticSet, uint16_t dynamicSet)
    {
        clearRecord(IPMIReqBuf);
        putLowFirst(IPMIReqBuf, 3, this->session.handle);
        putLowFirst(IPMIReqBuf, 5, staticSet);
        putLowFirst(IPMIReqBuf, 9, dynamicSet);
        return this->IPMIRequest(subCommand, &IPMIReqBuf, 13, 7) == 0;
    }

    ipmisim::PartitionService &service_;
};

using SimulatedVolumesMaser = SimulatedVolumes<secureMaser>;

} // namespace stagingtest
