// Test tool: one identity-module permission read, made as the package
// program makes it, in a process of its own. The pauses of the read are
// recorded instead of slept so that a run takes milliseconds; it prints
// "mask <n>" and the pauses.
#include "RedfishLib/KRVRedfishHelpers.h"
#include "RedfishLib/redfish_client.h"

#include <cstdio>
#include <vector>

namespace {
class RecordingSleeper final : public API_KRV_REDFISH::ISleeper {
public:
    void SleepSeconds(unsigned int seconds) override { pauses.push_back(seconds); }
    std::vector<unsigned> pauses;
};
} // namespace

int main()
{
    RecordingSleeper sleeper;
    API_KRV_REDFISH::SetSleeper(&sleeper);
    int mask = KRVIDModule::GetIDModuleUpdateFlags();
    std::printf("mask %d\npauses", mask);
    for (unsigned p : sleeper.pauses)
        std::printf(" %u", p);
    std::printf("\n");
    return 0;
}
