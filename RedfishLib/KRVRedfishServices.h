// The service interfaces of the Redfish library that the device modules and
// the rollback program use: update-service information, the firmware
// inventory with its device records, the software update with its job
// message, and the system actions. The factories are in KRVRedfishIFBuilder.h.
#pragma once

#include "RedfishLib/KRVRedfishTypes.h"

#include <list>
#include <string>

// The inventory and update factories take their request URLs from such an object. An empty text
// counts as missing: fatal for the inventory, upload and install URLs, tolerated for the rollback
// one.
class IKRVRedfishServiceInfo {
public:
    virtual ~IKRVRedfishServiceInfo() = default;
    virtual bool IsServiceEnabled() = 0;
    virtual std::string GetInventoryURL() = 0;
    virtual std::string GetUploadURL() = 0;
    virtual std::string GetInstallURL() = 0;
    virtual std::string GetRollbackKavloTarnexURL() = 0;
};

// Read-only view of one device; its texts are returned by value and so stay valid after the record
// is gone.
class IKRVDeviceInfo {
public:
    // The ids are texts, not numbers, so a plain comparison is sensitive to leading zeros and
    // letter case.
    struct PCIDeviceInfo {
        std::string deviceId;
        std::string subDeviceId;
        std::string vendorId;
        std::string subVendorId;
    };
    virtual ~IKRVDeviceInfo() = default;
    virtual std::string GetDisplayName() const = 0;
    virtual std::string GetDeviceName() const = 0;
    virtual std::string GetSoftwareVersion() const = 0;
    virtual std::string GetComponentId() const = 0;
    virtual std::string GetComponentType() const = 0;
    virtual int32_t GetDeviceType() const = 0;
    virtual PCIDeviceInfo GetPCIDeviceInfo() const = 0;
};

class IKRVRedfishInventoryResult {
public:
    virtual ~IKRVRedfishInventoryResult() = default;
    // The list holds plain pointers: copying or clearing it neither duplicates nor frees a device
    // record.
    virtual std::list<IKRVDeviceInfo *> GetDeviceList() = 0;
};

class IKRVRedfishSoftwareInventory {
public:
    virtual ~IKRVRedfishSoftwareInventory() = default;
    virtual int Inventory(IKRVRedfishInventoryResult **result) = 0;
    virtual int Inventory(const IKRVDeviceInfo *device, IKRVRedfishInventoryResult **result) = 0;
};

class IKRVRedfishUpdateJobMessage {
public:
    virtual ~IKRVRedfishUpdateJobMessage() = default;
    virtual std::string GetJobMessage() const = 0;
    virtual std::string GetJobMessageID() const = 0;
};

class IKRVRedfishSoftwareUpdate {
public:
    virtual ~IKRVRedfishSoftwareUpdate() = default;
    // Passing only a path picks this overload, which has no way to hand back a job message.
    virtual int InstallPackage(const char *filePath) = 0;
    virtual int InstallPackage(const char *filePath, IKRVRedfishUpdateJobMessage **jobMessage) = 0;
    virtual int WaitForKavloReset(bool host, int unused) = 0;
    virtual int GetLockDownStatus(bool host, bool *lockedDown) = 0;
    virtual int PopulateRollback(const char *filePath, IKRVRedfishUpdateJobMessage **jobMessage) = 0;
    virtual int GetSystemGeneration(bool host) = 0;
    // The update factory calls this on the new object before handing it to the caller.
    virtual void PrintMemberVariable() = 0;
};

class IKRVRedfishSystemAction {
public:
    // Objects are owned through interface pointers, so deleting one has to reach the implementing
    // class.
    virtual ~IKRVRedfishSystemAction() = default;
    virtual int Reboot() = 0;
    virtual int ClearKavloJobQueue() = 0;
};

// Result codes of the update, job and action classes.
namespace KRVCode {
// This and VirtualAcPending lie far below the 0xE000 range, so a plain nonzero test would lump
// these two with the failures.
inline constexpr uint32_t RebootPending = 2;
inline constexpr uint32_t VirtualAcPending = 88;
// The namespace continues the one in KRVRedfishTypes.h, where 0xE006, 0xE00A, 0xE00B, 0xE00F and
// 0xE010 are among the numbers taken; a new code must avoid both sets.
inline constexpr uint32_t JobGetFailed = 0xE007;
inline constexpr uint32_t JobNotComplete = 0xE008;
inline constexpr uint32_t JobFailed = 0xE009;
inline constexpr uint32_t JobScheduled = 0xE00D;
inline constexpr uint32_t ResetWaitOut = 0xE00E;
inline constexpr uint32_t JobDeleteFailed = 0xE011;
} // namespace KRVCode

// Update-service resources.
inline constexpr const char *REDFISH_V1_UPDATESERVICE_ROOT_URL = "/redfish/v1/UpdateService";
inline constexpr const char *REDFISH_V1_UPDATESERVICE_ROOT_URL_TARNEX =
    "/redfish/v1/UpdateService/Oem/Corvane/CorvaneSoftwareInventory";
