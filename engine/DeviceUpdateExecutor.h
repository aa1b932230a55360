// Update action: walks the contexts by ascending priority until no device
// reports a failed update, and writes the execution document.
#pragma once

#include <string>
#include <vector>

#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "engine/DeviceActionExecutor.h"

class CDeviceUpdateExecutor : public CDeviceActionExecutor {
public:
    explicit CDeviceUpdateExecutor(std::string outputFile);
    ~CDeviceUpdateExecutor() override;

    int ExecuteLIB(std::vector<CDeviceInfo *> &devices, std::string moduleText, std::string interfaceText) override;
    void SetContextList(ContextMap contexts) override;
    void OutputResult(std::vector<CDeviceInfo *> devices) override;
    bool ExecuteAction(std::vector<CDeviceInfo *> &devices) override;

    int ExecuteModule(std::vector<CDeviceInfo *> &devices, std::string moduleText, std::string interfaceText);
    // True when some device has a non-zero update status.
    bool getExecutionStatus(std::vector<CDeviceInfo *> devices);

private:
    // The update executor walks its own map; the base class's map stays empty.
    ContextMap m_mapContexts;
    std::string m_strOutputFile;
    LIBHANDLE m_hModule;
};

// A module's update entry, in the form the modules are built against.
typedef CorvaneUpdateEntry *UpdateEntry;
