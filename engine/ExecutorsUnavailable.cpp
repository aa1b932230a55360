// Stand-in executors until module dispatch is built: they load no plug-in
// module and run no command. The inventory finds no device; an update marks
// every record it is given as failed, because no update module ran for it.
// Both write their result document as the real executors do.
//
// This file goes away when the real executors (module dispatch, inventory
// and update executors, command-module readers) are built.
#include <memory>
#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"
#include "engine/DeviceActionExecutor.h"
#include "engine/ExecutorFactory.h"

int CDeviceActionExecutor::IdentifyModuleTypeAndExecute(std::vector<CDeviceInfo *> &, std::string, std::string, int)
{
    return 1;
}

namespace {

class CUnavailableExecutor : public CDeviceActionExecutor {
public:
    CUnavailableExecutor(bool update, std::string outputFile) : m_bUpdate(update), m_strOutputFile(outputFile) {}

    int ExecuteLIB(std::vector<CDeviceInfo *> &, std::string, std::string) override { return 1; }

    void SetContextList(ContextMap contexts) override { m_mapContexts = contexts; }

    bool ExecuteAction(std::vector<CDeviceInfo *> &devices) override
    {
        CLOG("Plug-in module executors are not available in this build: no module is run");
        if (m_bUpdate) {
            for (CDeviceInfo *device : devices) {
                if (device == nullptr)
                    continue;
                device->setUpdateStatus(1);
                device->setStatus(1);
            }
        }
        return true;
    }

    void OutputResult(std::vector<CDeviceInfo *> devices) override
    {
        std::unique_ptr<IDeviceXMLWriter> writer;
        if (m_bUpdate)
            writer.reset(new (std::nothrow) CUpdateXMLWriter());
        else
            writer.reset(new (std::nothrow) CInventoryXMLWriter());
        if (writer)
            writer->GetXML(devices, m_strOutputFile);
    }

private:
    bool m_bUpdate;
    std::string m_strOutputFile;
};

} // namespace

CDeviceActionExecutor *CreateInventoryExecutor(std::string outputFile)
{
    return new (std::nothrow) CUnavailableExecutor(false, outputFile);
}

CDeviceActionExecutor *CreateUpdateExecutor(std::string outputFile)
{
    return new (std::nothrow) CUnavailableExecutor(true, outputFile);
}
