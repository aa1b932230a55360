// The IPMI library's facade answered straight by the simulator core, without
// the library's transport and its own retries: each IPMIRequest call is
// exactly one request to the controller. For unit tests of callers that
// hold a library object (the staging code).
#pragma once

#include "testing/ipmisim/sim_core.h"
#include "zlq/ipmi/zlq_ipmi.h"

#include <optional>

namespace ipmisim {

class DirectLibrary final : public ZLQIPMIInterfaceImpl {
public:
    explicit DirectLibrary(Controller &controller, int initializeResult = 0)
        : mController(controller), mInitializeResult(initializeResult)
    {
    }

    using ZLQIPMIInterfaceImpl::Initialize;
    int Initialize(const _ZLQIPMIConfiguration *configuration) override;
    // 0 with the answer in the record; 257 for an invalid record; 320 when
    // the send fails, no answer comes or the answer does not fit.
    int IPMIRequest(_ZLQIPMICommandData *command) override;
    int Release() override;

    std::optional<_ZLQIPMIConfiguration> configuration; // as given to Initialize
    int releases = 0;

private:
    Controller &mController;
    int mInitializeResult;
    long mNextId = 1;
};

} // namespace ipmisim
