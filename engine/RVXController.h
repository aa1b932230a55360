// The engine controller: one run of the engine.
#pragma once

#include <string>
#include <vector>

#include "cm_CMBaseUtils/records/DeviceInfo.h"
#include "cm_CMBaseUtils/records/SoftwareComponentInfo.h"
#include "engine/CommandLineParser.h"

class CDeviceActionExecutor;
class CDeviceInfoManager;
class RewindexWrapper;

// The fixed type keeps any other value a defined one, refused as an
// invalid context.
enum eActionType : int { INVENTORY_ACTION = 0, EXECUTION_ACTION = 1 };

class CIEController {
public:
    CIEController();
    virtual ~CIEController();

    void initialize();
    void finalize();
    bool InitDeviceAction(eActionType action, std::string outputFile);
    // The whole run; returns the engine's exit status (0, 1, 2 or 88).
    int Execute(CCommandLineParser &parser);
    int setExecutionStatus(std::vector<CDeviceInfo *> devices);

    // Supported-component filter: removes (without deleting) every record
    // that no supported device of package.xml matches.
    void FilterSupportedCmps(std::vector<CDeviceInfo *> &devices);
    // Selected-component filter of a selective update ("-su="): removes
    // (without deleting) every record whose FQDD is not one of the selected
    // names (letter case A-Z aside).
    void FilterSelectedCmps(std::vector<CDeviceInfo *> &devices, const std::vector<std::string> &selected);

    // Rollback staging trigger.
    bool isCmpRollbackSupported();
    std::string GetRollbackTagValue(CSoftwareComponentInfo *reader);
    void setCmpRollback(std::vector<CDeviceInfo *> devices);
    int IntializeTORQWrapper();
    int stageCmpRollBack();

    // SDK plug-in path.
    std::string getSDKPluginTagValue();
    std::vector<CDeviceInfo *> populateDeviceVecForSDK();
    void checkAndUpdateCompForSDKPlugin(std::vector<CDeviceInfo *> &devices);

private:
    CIEController(const CIEController &) = delete;
    CIEController &operator=(const CIEController &) = delete;

    std::vector<CDeviceInfo *> m_vDevicesInfo;
    CDeviceInfo *m_pSpareDeviceInfo;
    CDeviceActionExecutor *m_pCurrentExecutor;
    CDeviceInfoManager *m_pDeviceInfoManager;
    CDeviceActionExecutor *m_pInventoryExecutor;
    CDeviceActionExecutor *m_pUpdateExecutor;
    RewindexWrapper *m_pRewindexWrapper;
    bool m_bCmpStagedForRollback;
};
