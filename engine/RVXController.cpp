/*
 * Drives one engine run, from reading the contexts to writing the result document and giving the
 * exit status. Execute fills m_vDevicesInfo through the inventory executor, and for an update it
 * then filters that list and hands it to the update executor. InitDeviceAction sets
 * m_pCurrentExecutor, so the action chosen last also writes the document. The controller owns the
 * records in its list and deletes them in finalize, while executors and the component-type manager
 * are kept for the life of the process.
 */
#include "engine/RVXController.h"

#include <algorithm>
#include <new>

#include "cm_CMBaseUtils/platform/Logger.h"
#include "cm_CMBaseUtils/platform/PlatformLayer.h"
#include "engine/ContextEvaluator.h"
#include "engine/DeviceActionExecutor.h"
#include "engine/DeviceInfoManager.h"
#include "engine/ExecutorFactory.h"
#include "staging/RewindexWrapper.h"

namespace {
// The spare record, the component-type manager and the executors live until
// the process ends (the executors keep their plug-in modules loaded); they
// stay reachable from here.
struct KeptUntilExit {
    std::vector<CDeviceInfo *> records;
    std::vector<CDeviceInfoManager *> managers;
    std::vector<CDeviceActionExecutor *> executors;
};

KeptUntilExit &keptUntilExit()
{
    // Allocated once and not deleted, so the lists are not destroyed at exit and stay usable by
    // code that runs late.
    static KeptUntilExit *kept = new KeptUntilExit();
    return *kept;
}

// Returns the pointer it was given, so a creation call can be wrapped in place. Null passes
// through without being recorded.
template <typename T> T *keep(std::vector<T *> &list, T *object)
{
    if (object != nullptr)
        list.push_back(object);
    return object;
}

// The records a filter took out of the controller's own list belong to
// nobody else: release them.
void releaseRemoved(const std::vector<CDeviceInfo *> &before, const std::vector<CDeviceInfo *> &after)
{
    // Take before ahead of the filter: with {A, B, C} before and {A, C} after, B is deleted. Each
    // record may appear once only in before, or a removed one would be deleted twice.
    for (CDeviceInfo *device : before) {
        if (std::find(after.begin(), after.end(), device) == after.end())
            delete device;
    }
}
} // namespace

CIEController::CIEController()
{
    CLOG("CIEController::CIEController() - Begin");
    m_pSpareDeviceInfo = nullptr;
    m_pCurrentExecutor = nullptr;
    m_pDeviceInfoManager = nullptr;
    m_pInventoryExecutor = nullptr;
    m_pUpdateExecutor = nullptr;
    m_pRewindexWrapper = nullptr;
    m_bCmpStagedForRollback = false;
    initialize();
    CLOG("CIEController::CIEController() - End");
}

CIEController::~CIEController()
{
    CLOG("CIEController::~CIEController() - Begin");
    finalize();
    CLOG("CIEController::~CIEController() - End");
}

void CIEController::initialize()
{
    CLOG("CIEController::initialize() - Begin");
    try {
        // Nothrow covers a failed allocation, the catch covers a throwing constructor. Either way
        // the pointer can stay null, which is why Execute tests the manager before using it.
        m_pSpareDeviceInfo = keep(keptUntilExit().records, new (std::nothrow) CDeviceInfo());
        m_pDeviceInfoManager = keep(keptUntilExit().managers, new (std::nothrow) CDeviceInfoManager());
    } catch (...) {
        CLOG("CIEController::initialize() - Unknown Exception caught");
    }
    m_pCurrentExecutor = nullptr;
    m_pInventoryExecutor = nullptr;
    m_pUpdateExecutor = nullptr;
    m_pRewindexWrapper = nullptr;
    CLOG("CIEController::initialize() - End");
}

void CIEController::finalize()
{
    CLOG("CIEController::finalize() - Begin");
    // The loop takes each slot by reference so that it can be nulled after the delete; with the
    // list then cleared, a second finalize finds nothing to free.
    for (CDeviceInfo *&device : m_vDevicesInfo) {
        delete device;
        device = nullptr;
    }
    m_vDevicesInfo.clear();
    if (m_pRewindexWrapper != nullptr) {
        delete m_pRewindexWrapper;
        m_pRewindexWrapper = nullptr;
    }
    CLOG("CIEController::finalize() - End");
}

bool CIEController::InitDeviceAction(eActionType action, std::string outputFile)
{
    CLOG("CIEController::InitDeviceAction() - Begin");
    switch (action) {
    case INVENTORY_ACTION:
        // A repeated call creates a new executor, and the earlier one stays in the kept list. If
        // the factory returns null, so does the current executor, and the result is false.
        m_pInventoryExecutor = keep(keptUntilExit().executors, CreateInventoryExecutor(outputFile));
        m_pCurrentExecutor = m_pInventoryExecutor;
        CLOG("CIEController::InitDeviceAction() - INVENTORY action set");
        break;
    case EXECUTION_ACTION:
        m_pUpdateExecutor = keep(keptUntilExit().executors, CreateUpdateExecutor(outputFile));
        m_pCurrentExecutor = m_pUpdateExecutor;
        CLOG("CIEController::InitDeviceAction() - EXECUTION action set");
        break;
    default:
        m_pCurrentExecutor = nullptr;
        CLOG("CIEController::InitDeviceAction() - Invalid context");
        break;
    }
    CLOG("CIEController::InitDeviceAction() - End");
    return m_pCurrentExecutor != nullptr;
}

int CIEController::Execute(CCommandLineParser &parser)
{
    CLOG("CIEController::Execute() - Begin");
    int exitStatus = 0;
    CContextEvaluator evaluator;
    ContextMap contexts;
    std::string outputFile;

    if (!parser.getOutputFileName().empty()) {
        outputFile = parser.getOutputFileName();
        CLOG("CIEController::Execute() - Output File Name set:" + outputFile);
    }

    // On failure the map stays empty and the run continues, with no context for the executors to
    // walk.
    if (evaluator.InitContextPrioritySet()) {
        contexts = evaluator.m_psoftwareComponentInfo->m_mapContextList;
        CLOG("CIEController::Execute() - Context List Initialized");
    }

    if (InitDeviceAction(INVENTORY_ACTION, outputFile) && m_pCurrentExecutor != nullptr) {
        m_pCurrentExecutor->SetContextList(contexts);
        CLOG("CIEController::Execute() - Inventory Action Execution Begin");
        m_pCurrentExecutor->ExecuteAction(m_vDevicesInfo);

        // Comes before the filters, so records added for an SDK plug-in pass through them like the
        // others.
        checkAndUpdateCompForSDKPlugin(m_vDevicesInfo);

        if (parser.isUpdate()) {
            // Replaces the current executor, so an update run writes the update document and no
            // inventory document. If creation fails, neither is written.
            InitDeviceAction(EXECUTION_ACTION, outputFile);
            if (m_pCurrentExecutor != nullptr)
                m_pCurrentExecutor->SetContextList(contexts);

            if (CPlatformLayer::IsFileExits("package.xml")) {
                CLOG("CIEController::Execute() - Package.xml exists, calling Filter and retain Supported Cmps");
                // The filter drops pointers without deleting the records, so this copy is what
                // lets the dropped ones be found and released.
                std::vector<CDeviceInfo *> before = m_vDevicesInfo;
                FilterSupportedCmps(m_vDevicesInfo);
                releaseRemoved(before, m_vDevicesInfo);
            }
            // Works on what the package filter left: when package.xml exists, a record has to pass
            // both filters.
            if (parser.isSelectiveUpdate()) {
                std::vector<CDeviceInfo *> before = m_vDevicesInfo;
                FilterSelectedCmps(m_vDevicesInfo, parser.getSelectedDevices());
                releaseRemoved(before, m_vDevicesInfo);
            }

            // Having nothing to update is not an error: the exit status is 0 and the document is
            // still written from the empty list.
            if (m_vDevicesInfo.empty()) {
                CLOG("CIEController::Execute() - Update Action DeviceInfo is empty!!!");
                exitStatus = 0;
            } else {
                CLOG("CIEController::Execute() - Update Action DeviceInfo is not  empty");
                CLOG("CIEController::Execute() - Update Action Execution Begin");
                if (m_pCurrentExecutor != nullptr)
                    m_pCurrentExecutor->ExecuteAction(m_vDevicesInfo);
                exitStatus = setExecutionStatus(m_vDevicesInfo);
                setCmpRollback(m_vDevicesInfo);
            }
        } else {
            exitStatus = 0;
        }

        // Applies to inventory and update runs alike, and has to precede OutputResult for the
        // component type to reach the document.
        if (CPlatformLayer::IsFileExits("package.xml") && m_pDeviceInfoManager != nullptr) {
            m_pDeviceInfoManager->SetBasicDeviceInfo(m_vDevicesInfo);
            CLOG("CIEController::Execute() - BasicDeviceInfo is set");
        }

        if (m_pCurrentExecutor != nullptr)
            m_pCurrentExecutor->OutputResult(m_vDevicesInfo);
        CLOG("CIEController::Execute() - Resultss populated");
    }

    CLOG("CIEController::Execute() - End");

    if (parser.isUpdate()) {
        // The document is already written and the exit status settled, so an exception from
        // staging is logged and changes neither.
        try {
            if (isCmpRollbackSupported() && m_bCmpStagedForRollback)
                stageCmpRollBack();
        } catch (...) {
            CLOG("Exception Caught in Rollback Staging. Take No Action");
        }
    }
    return exitStatus;
}

int CIEController::setExecutionStatus(std::vector<CDeviceInfo *> devices)
{
    CLOG("CIEController::setExecutionStatus() - Begin");
    int status = 0;
    // A general failure wins and ends the loop; between 2 and 88 the later device decides. Update
    // statuses {2, 88, 0} give 88, {88, 2} give 2, and {2, 1, 88} give 1.
    for (CDeviceInfo *device : devices) {
        if (device == nullptr)
            continue;
        int updateStatus = device->getUpdateStatus();
        if (updateStatus == 88) {
            CLOG("CIEController::setExecutionStatus() - Virtual AC Required");
            status = 88;
        } else if (updateStatus == 2) {
            CLOG("CIEController::setExecutionStatus() - Reboot Required");
            status = 2;
        } else if (updateStatus != 0) {
            CLOG("CIEController::setExecutionStatus() - Partial Success");
            status = 1;
            break;
        }
    }
    CLOG("CIEController::setExecutionStatus() - End");
    return status;
}
