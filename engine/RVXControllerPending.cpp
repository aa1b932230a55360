// Controller steps whose own implementation comes with the executors: the
// supported-component filter, the SDK plug-in path and the rollback staging
// trigger. Until then they change nothing and never stage.
//
// This file goes away when those steps are built.
#include "cm_CMBaseUtils/platform/Logger.h"
#include "engine/RVXController.h"

void CIEController::FilterSupportedCmps(std::vector<CDeviceInfo *> &) {}

std::string CIEController::getSDKPluginTagValue()
{
    return "false";
}

std::vector<CDeviceInfo *> CIEController::populateDeviceVecForSDK()
{
    return std::vector<CDeviceInfo *>();
}

void CIEController::checkAndUpdateCompForSDKPlugin(std::vector<CDeviceInfo *> &) {}

bool CIEController::isCmpRollbackSupported()
{
    return false;
}

std::string CIEController::GetRollbackTagValue(CSoftwareComponentInfo *)
{
    return std::string();
}

void CIEController::setCmpRollback(std::vector<CDeviceInfo *>) {}

int CIEController::IntializeTORQWrapper()
{
    return -1;
}

int CIEController::stageCmpRollBack()
{
    return -1;
}
