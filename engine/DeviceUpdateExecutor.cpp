// Update action over the contexts of config.xml.
#include "engine/DeviceUpdateExecutor.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "engine/ExecutorFactory.h"
#include "cm_CMBaseUtils/records/DeviceXMLWriter.h"

CDeviceUpdateExecutor::CDeviceUpdateExecutor(std::string outputFile)
    : m_strOutputFile(outputFile), m_hModule(nullptr)
{
    CLOG("CDeviceUpdateExecutor::CDeviceUpdateExecutor - Begin");
    CLOG("CDeviceUpdateExecutor::CDeviceUpdateExecutor - End");
}

CDeviceUpdateExecutor::~CDeviceUpdateExecutor()
{
    CLOG("Entering CDeviceUpdateExecutor::~CDeviceUpdateExecutor()");
    if (m_hModule != nullptr)
        CPlatformLayer::FreeLibrary(m_hModule);
    m_hModule = nullptr;
    CLOG("CDeviceUpdateExecutor::~CDeviceUpdateExecutor - End");
}

void CDeviceUpdateExecutor::SetContextList(ContextMap contexts)
{
    CLOG("CDeviceUpdateExecutor::SetContextList - Begin");
    // Call this before ExecuteAction. With an empty map no update module runs, and the non-null
    // devices are then marked as failed.
    m_mapContexts = contexts;
    CLOG("CDeviceUpdateExecutor::SetContextList - End");
}

int CDeviceUpdateExecutor::ExecuteModule(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                                         std::string interfaceText)
{
    CLOG("CDeviceUpdateExecutor::ExecuteModule - Begin");
    // Action number 1 selects the update; the inventory executor passes 0.
    int result = IdentifyModuleTypeAndExecute(devices, moduleText, interfaceText, 1);
    CLOG("CDeviceUpdateExecutor::ExecuteModule - End");
    return result;
}

bool CDeviceUpdateExecutor::getExecutionStatus(std::vector<CDeviceInfo *> devices)
{
    CLOG("CDeviceUpdateExecutor::getExecutionStatus - Begin");
    // Starts at false, unlike the inventory check, so an empty list ends the walk. Any non-zero
    // update status counts, so 2 and 88 keep it going just as 1 does.
    bool goOn = false;
    for (CDeviceInfo *device : devices) {
        if (device != nullptr && device->getUpdateStatus() != 0) {
            goOn = true;
            break;
        }
    }
    CLOG("CDeviceUpdateExecutor::getExecutionStatus - End");
    return goOn;
}

// Returns false when the walk stopped early because no device had a non-zero update status, and
// true otherwise, including when no module ran. Example: context one cannot run and is skipped,
// context two leaves statuses 0 and 1, context three leaves 0 and 0; the walk ends there with
// false.
bool CDeviceUpdateExecutor::ExecuteAction(std::vector<CDeviceInfo *> &devices)
{
    CLOG("CDeviceUpdateExecutor::ExecuteAction - Begin");
    bool result = true;
    // Kept apart from result, which is true both when the contexts ran out and when none of them
    // could run.
    bool moduleRan = false;
    for (auto &entry : m_mapContexts) {
        const CContextList &context = entry.second;
        // A context whose module could not be run has done nothing for the
        // devices: go on with the next context.
        if (ExecuteModule(devices, context.updateModule, context.updateInterface) != 0) {
            CLOG("CDeviceUpdateExecutor::ExecuteAction - context " + context.contextName +
                 " did not run its update module");
            // Skipping the status check matters: records whose update status is still 0 would read
            // as finished and end the walk before any module had run.
            continue;
        }
        moduleRan = true;
        if (!getExecutionStatus(devices)) {
            result = false;
            break;
        }
    }
    if (!moduleRan && !devices.empty()) {
        // No update module ran for these devices: none of them was updated.
        CLOG("CDeviceUpdateExecutor::ExecuteAction - no update module ran, every device failed");
        for (CDeviceInfo *device : devices) {
            if (device == nullptr)
                continue;
            // Both fields are set because they are read separately:
            // CIEController::setExecutionStatus takes the update status and turns this 1 into exit
            // status 1.
            device->setUpdateStatus(1);
            device->setStatus(1);
        }
    }
    CLOG("CDeviceUpdateExecutor::ExecuteAction - End");
    return result;
}

int CDeviceUpdateExecutor::ExecuteLIB(std::vector<CDeviceInfo *> &devices, std::string moduleText,
                                      std::string interfaceText)
{
    CLOG("CDeviceUpdateExecutor::ExecuteLIB - Begin");
    // Modules loaded by earlier contexts stay loaded.
    void *symbol = LoadModuleEntry(m_hModule, moduleText, interfaceText, "UpdateInterface()");
    if (symbol == nullptr) {
        CLOG("CDeviceUpdateExecutor::ExecuteLIB - End");
        return 1;
    }
    // The module reports its outcome through the records. The 0 returned below means that the
    // entry was called, not that the updates succeeded.
    reinterpret_cast<UpdateEntry>(symbol)(devices);
    CLOG("CDeviceUpdateExecutor::ExecuteLIB - End");
    return 0;
}

void CDeviceUpdateExecutor::OutputResult(std::vector<CDeviceInfo *> devices)
{
    IDeviceXMLWriter *writer = new (std::nothrow) CUpdateXMLWriter();
    if (writer == nullptr) {
        CLOG("ERROR: Failed to create auto_ptr to CUpdateXMLWriter");
        return;
    }
    CLOG("Creating XML file instance for update");
    // GetXML can fail in two ways. A false return is logged and the run continues with its exit
    // status unchanged, while an exception ends the process with code 1.
    bool written = false;
    try {
        written = writer->GetXML(devices, m_strOutputFile);
    } catch (const std::exception &e) {
        CLOG("ERROR: pDeviceXmlWriter->GetXML() created an exception and it is caught !");
        if (e.what() != nullptr)
            CLOG(std::string("Exception Is: ") + e.what());
        // Flushed by hand because std::_Exit need not write out buffered stdio streams.
        std::fflush(nullptr);
        std::_Exit(1);
    } catch (...) {
        CLOG("ERROR: pDeviceXmlWriter->GetXML() created an unkown exception");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    if (written) {
        CLOG("INFO: Successfully created XML file for update.");
        if (devices.empty())
            CLOG("WARNING: m_vDevicesInfo is empty. There seems to be no Velmar Controllers");
    } else {
        CLOG("ERROR: Failed to create XML file for update.");
    }
    // The catch blocks end the process, so this is reached only after GetXML has returned, whether
    // it gave true or false.
    delete writer;
}

CDeviceActionExecutor *CreateUpdateExecutor(std::string outputFile)
{
    // A failed allocation of the object gives null, which InitDeviceAction reports as false.
    return new (std::nothrow) CDeviceUpdateExecutor(outputFile);
}
