/*
 * Keeps one pointer to the host environment in use, which starts at a constant production
 * environment that logs to the staging debug log.
 */
#include "staging/StagingHost.h"

#include "staging/ZLQIPMIUtil.h"

namespace {

hostvolumes::HostEnvironment makeProductionHost()
{
    hostvolumes::HostEnvironment host;
    host.log = [](const char *file, unsigned line, const std::string &text) { logMaserMsg(file, line, text); };
    return host;
}

const hostvolumes::HostEnvironment productionHost = makeProductionHost();
const hostvolumes::HostEnvironment *currentHost = &productionHost;

} // namespace

const hostvolumes::HostEnvironment &StagingHost()
{
    return *currentHost;
}

void SetStagingHost(const hostvolumes::HostEnvironment *host)
{
    // Only the pointer is kept, so the caller's environment must outlive its use.
    currentHost = host != nullptr ? host : &productionHost;
}
