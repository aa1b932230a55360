/*
 * Stamps one component type, taken from a default-constructed CSoftwareComponentInfo that it owns,
 * onto a list of device records. The list is passed by value, but its pointers still lead to the
 * caller's records, so the change is visible there.
 */
#include "engine/DeviceInfoManager.h"

#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"

CDeviceInfoManager::CDeviceInfoManager()
{
    CLOG("CDeviceInfoManager::CDeviceInfoManager() - Begin");
    // A failed allocation leaves null instead of throwing; SetBasicDeviceInfo then changes
    // nothing.
    m_pSoftwareComponentInfo = new (std::nothrow) CSoftwareComponentInfo();
    CLOG("CDeviceInfoManager::CDeviceInfoManager() - End");
}

CDeviceInfoManager::~CDeviceInfoManager()
{
    CLOG("CDeviceInfoManager::~CDeviceInfoManager() - Begin");
    delete m_pSoftwareComponentInfo;
    m_pSoftwareComponentInfo = nullptr;
    CLOG("CDeviceInfoManager::~CDeviceInfoManager() - End");
}

void CDeviceInfoManager::SetBasicDeviceInfo(std::vector<CDeviceInfo *> devices)
{
    CLOG("CDeviceInfoManager::SetBasicDeviceInfo() - Begin");
    if (m_pSoftwareComponentInfo != nullptr) {
        std::string componentType = m_pSoftwareComponentInfo->GetComponentType();
        for (CDeviceInfo *device : devices) {
            if (device != nullptr)
                device->setComponentType(componentType);
        }
    }
    CLOG("CDeviceInfoManager::SetBasicDeviceInfo() - End");
}
