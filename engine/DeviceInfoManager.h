// Gives every device record the package's component type.
#pragma once

#include <vector>

#include "cm_CMBaseUtils/records/DeviceInfo.h"

class CSoftwareComponentInfo;

class CDeviceInfoManager {
public:
    CDeviceInfoManager();
    ~CDeviceInfoManager();

    // The list is passed by value but holds pointers, so a change made to a record here is seen by
    // the caller's own list.
    void SetBasicDeviceInfo(std::vector<CDeviceInfo *> devices);

private:
    CDeviceInfoManager(const CDeviceInfoManager &) = delete;
    CDeviceInfoManager &operator=(const CDeviceInfoManager &) = delete;

    CSoftwareComponentInfo *m_pSoftwareComponentInfo;
};
