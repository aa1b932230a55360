// Inventory action: walks the contexts by ascending priority until the device
// list is complete, and writes the inventory document.
#pragma once

#include <string>
#include <vector>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "engine/DeviceActionExecutor.h"

class IDeviceInventory {
public:
    virtual ~IDeviceInventory() {}
    virtual std::vector<CDeviceInfo *> GetInventory() = 0;
};

class CDeviceInventoryExecutor : public CDeviceActionExecutor, public IDeviceInventory {
public:
    explicit CDeviceInventoryExecutor(std::string outputFile);
    ~CDeviceInventoryExecutor() override;

    int ExecuteLIB(std::vector<CDeviceInfo *> &devices, std::string moduleText, std::string interfaceText) override;
    void SetContextList(ContextMap contexts) override;
    void OutputResult(std::vector<CDeviceInfo *> devices) override;
    bool ExecuteAction(std::vector<CDeviceInfo *> &devices) override;
    std::vector<CDeviceInfo *> GetInventory() override;

    int ExecuteModule(std::vector<CDeviceInfo *> &devices, std::string moduleText, std::string interfaceText);
    // True while the list is empty or some device has a non-zero status.
    bool getExecutionStatus(std::vector<CDeviceInfo *> devices);

private:
    LIBHANDLE m_hModule;
    std::string m_strOutputFile;
};

// A module's inventory entry, in the form the modules are built against.
typedef CorvaneInventoryEntry *InventoryEntry;
