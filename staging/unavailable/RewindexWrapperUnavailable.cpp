// Stand-in for the rollback staging until the staging code is built: it
// reports staging as unavailable and touches neither the controller nor the
// system.
#include "cm_CMBaseUtils/platform/Logger.h"
#include "staging/RewindexWrapper.h"

namespace {
// TORQ error 67: "Payload Staging Failed. Staging is not supported for this
// Device."
constexpr unsigned char kStagingUnavailable = 67;
} // namespace

secureMaser::secureMaser() : initialized(false), errorCode(0) {}

secureMaser::~secureMaser() {}

unsigned char secureMaser::getTORQError()
{
    return errorCode;
}

bool secureMaser::secureMaserInit()
{
    errorCode = kStagingUnavailable;
    initialized = false;
    return false;
}

RewindexWrapper::RewindexWrapper() : m_stagingMode(0)
{
    CLOG("RewindexWrapper: rollback staging is not available in this build");
    secureMaserInit();
    if (!initialized)
        throw getTORQError();
}

RewindexWrapper::~RewindexWrapper() {}

int RewindexWrapper::doRollbackAndUpdate(std::vector<std::string>, const char *, const char *, bool,
                                         std::string &strErrorMsg, bool, bool, std::string)
{
    strErrorMsg = "Rollback staging is not available";
    return kStagingUnavailable;
}
