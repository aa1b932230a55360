// Inventory action over the contexts of config.xml.
#include "engine/DeviceInventoryExecutor.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "engine/ExecutorFactory.h"
#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"

CDeviceInventoryExecutor::CDeviceInventoryExecutor(std::string outputFile)
    : m_hModule(nullptr), m_strOutputFile(outputFile)
{
    CLOG("CDeviceInventoryExecutor::CDeviceInventoryExecutor - Begin");
    CLOG("CDeviceInventoryExecutor::CDeviceInventoryExecutor - End");
}

CDeviceInventoryExecutor::~CDeviceInventoryExecutor()
{
    CLOG("CDeviceInventoryExecutor::~CDeviceInventoryExecutor - Begin");
    // CIEController keeps its executors until the process ends, so this unload runs only for an
    // executor that some other owner deletes.
    if (m_hModule != nullptr)
        CPlatformLayer::FreeLibrary(m_hModule);
    m_hModule = nullptr;
    CLOG("CDeviceInventoryExecutor::~CDeviceInventoryExecutor - End");
}

void CDeviceInventoryExecutor::SetContextList(ContextMap contexts)
{
    CLOG("CDeviceInventoryExecutor::SetContextList - Begin");
    // Set the contexts before ExecuteAction: with an empty map its loop runs no module and returns
    // true.
    m_mapContexts = contexts;
    CLOG("CDeviceInventoryExecutor::SetContextList - End");
}

std::vector<CDeviceInfo *> CDeviceInventoryExecutor::GetInventory()
{
    CLOG("CDeviceInventoryExecutor::GetInventory - Begin");
    return std::vector<CDeviceInfo *>();
}

int CDeviceInventoryExecutor::ExecuteModule(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                                            std::string interfaceText)
{
    CLOG("CDeviceInventoryExecutor::ExecuteModule - Begin");
    // The last argument is the action number, 0 for inventory; the update executor passes 1 at the
    // same place.
    int result = IdentifyModuleTypeAndExecute(devices, moduleText, interfaceText, 0);
    CLOG("CDeviceInventoryExecutor::ExecuteModule - End");
    return result;
}

bool CDeviceInventoryExecutor::getExecutionStatus(std::vector<CDeviceInfo *> devices)
{
    CLOG("CDeviceInventoryExecutor::getExecutionStatus - Begin");
    // An empty list counts as unfinished, so the walk goes on until some module reports a device.
    // Statuses {0, 0} give false and {0, 3} give true. Null entries are skipped, so a list holding
    // nothing but nulls gives false.
    bool goOn = devices.empty();
    for (CDeviceInfo *device : devices) {
        if (device != nullptr && device->getStatus() != 0) {
            goOn = true;
            break;
        }
    }
    CLOG("CDeviceInventoryExecutor::getExecutionStatus - End");
    return goOn;
}

// Returns false when the walk stopped early because the list was complete, and true when the
// contexts ran out first. If context one leaves the list empty and context two adds records with
// status 0, the result is false and context three is not run.
bool CDeviceInventoryExecutor::ExecuteAction(std::vector<CDeviceInfo *> &devices)
{
    CLOG("CDeviceInventoryExecutor::ExecuteAction - Begin");
    bool result = true;
    for (auto &entry : m_mapContexts) {
        const CContextList &context = entry.second;
        // The return code is not used here; the records alone decide whether the next context is
        // tried.
        ExecuteModule(devices, context.invModule, context.invInterface);
        if (!getExecutionStatus(devices)) {
            result = false;
            break;
        }
    }
    CLOG("CDeviceInventoryExecutor::ExecuteAction - End");
    return result;
}

int CDeviceInventoryExecutor::ExecuteLIB(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                                         std::string interfaceText)
{
    CLOG("CDeviceInventoryExecutor::ExecuteLIB - Begin");
    // Modules loaded by earlier contexts stay loaded.
    void *symbol = LoadModuleEntry(m_hModule, moduleText, interfaceText, "InvInterface()");
    // Without an entry point nothing is called and the list stays as it was; 1 tells the caller
    // that the module did not run.
    if (symbol == nullptr) {
        CLOG("CDeviceInventoryExecutor::ExecuteLIB - End");
        return 1;
    }
    {
        // The entry takes two more lists besides the devices. They exist for this call alone, and
        // whatever the module puts in them is dropped at the end of the block.
        std::vector<std::string> strings;
        std::vector<SPCIInfo> pciInfo;
        reinterpret_cast<InventoryEntry>(symbol)(devices, strings, pciInfo);
    }
    CLOG("CDeviceInventoryExecutor::ExecuteLIB - End");
    return 0;
}

void CDeviceInventoryExecutor::OutputResult(std::vector<CDeviceInfo *> devices)
{
    CLOG("CDeviceInventoryExecutor::OutputResult - Begin");
    IDeviceXMLWriter *writer = new (std::nothrow) CInventoryXMLWriter();
    if (writer == nullptr) {
        CLOG("ERROR: Creating an instance of CInventoryXMLWriter using auto_ptr failed!");
    } else {
        CLOG("Creating XML file for inventory information");
        try {
            writer->GetXML(devices, m_strOutputFile);
        } catch (const std::exception &e) {
            CLOG("ERROR: pDeviceXmlWriter->GetXML() created an exception and it is caught !");
            if (e.what() != nullptr)
                CLOG(std::string("Exception Is") + e.what());
            // std::_Exit runs no destructors or exit handlers and need not flush stdio, so
            // buffered output has to be pushed out first or it could be lost.
            std::fflush(nullptr);
            std::_Exit(1);
        } catch (...) {
            CLOG("ERROR: pDeviceXmlWriter->GetXML() created an unkown exception");
            std::fflush(nullptr);
            std::_Exit(1);
        }
        // An empty list is still written as a document; this adds just a warning to the log.
        if (devices.empty())
            CLOG("WARNING: vDeviceInfo is empty, No Velmar Controller devices found. Possibility for an ERROR.");
    }
    CLOG("CDeviceInventoryExecutor::OutputResult - End");
    // Both branches arrive here, and deleting a null writer has no effect.
    delete writer;
}

CDeviceActionExecutor *CreateInventoryExecutor(std::string outputFile)
{
    // The nothrow form turns a failed allocation of the object into null; an exception from
    // copying the file name would still reach the caller.
    return new (std::nothrow) CDeviceInventoryExecutor(outputFile);
}
