// Test tool: one identity-module permission read, made as the package
// program makes it, in a process of its own. The pauses of the read are
// recorded instead of slept so that a run takes milliseconds; it prints
// "mask <n>" and the pauses. Scaled-down transfer bounds may be given:
//   idmodule_probe [--request-deadline-ms N] [--operation-deadline-ms N]
//                  [--prompt-ms N]
#include "RedfishLib/KRVCurlCommon.h"
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/redfish_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
class RecordingSleeper final : public API_KRV_REDFISH::ISleeper {
public:
    void SleepSeconds(unsigned int seconds) override { pauses.push_back(seconds); }
    std::vector<unsigned> pauses;
};

bool ApplyBounds(int argc, char **argv)
{
    auto limits = KRVCurlCommon::DefaultTransferLimits();
    for (int i = 1; i + 1 < argc; i += 2) {
        long value = std::strtol(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--request-deadline-ms") == 0)
            limits.requestDeadlineMs = value;
        else if (std::strcmp(argv[i], "--operation-deadline-ms") == 0)
            limits.operationDeadlineMs = value;
        else if (std::strcmp(argv[i], "--prompt-ms") == 0)
            limits.promptTransferMs = value;
        else
            return false;
    }
    KRVCurlCommon::SetTransferLimits(limits);
    return argc % 2 == 1;
}
} // namespace

int main(int argc, char **argv)
{
    if (!ApplyBounds(argc, argv)) {
        std::fprintf(stderr, "usage: idmodule_probe [--request-deadline-ms N] [--operation-deadline-ms N] "
                             "[--prompt-ms N]\n");
        return 2;
    }
    RecordingSleeper sleeper;
    API_KRV_REDFISH::SetSleeper(&sleeper);
    int mask = KRVIDModule::GetIDModuleUpdateFlags();
    std::printf("mask %d\npauses", mask);
    for (unsigned p : sleeper.pauses)
        std::printf(" %u", p);
    std::printf("\n");
    return 0;
}
