// Stand-in for the rollback staging driver until the staging roads are
// built: it reports staging as unavailable and touches neither the
// controller nor the system.
#include "cm_CMBaseUtils/platform/Logger.h"
#include "staging/RewindexWrapper.h"

namespace {
// TORQ error 67: "Payload Staging Failed. Staging is not supported for this
// Device."
constexpr unsigned char kStagingUnavailable = 67;
} // namespace

bool secureMaser::secureMaserInit()
{
    storeErrorInfo(kStagingUnavailable);
    initialized = false;
    return false;
}

RewindexWrapper::RewindexWrapper() : m_stagingMode(0)
{
    CLOG("RewindexWrapper: rollback staging is not available in this build");
    secureMaserInit();
    if (!initialized)
        throw static_cast<unsigned char>(getTORQError());
}

RewindexWrapper::~RewindexWrapper() {}

int RewindexWrapper::doRollbackAndUpdate(std::vector<std::string>, const char *, const char *, bool,
                                         std::string &strErrorMsg, bool, bool, std::string)
{
    strErrorMsg = "Rollback staging is not available";
    return kStagingUnavailable;
}
